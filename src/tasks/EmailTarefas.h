// Task notification e-mails: every user subscribed in the notification central gets a daily alert
// of the tasks coming due (at most once a day) and a monthly notice of the late ones (at most once
// a month), as HTML tables sent through the server's e-mail sender, one message and one SMTP
// connection each. Runs on the task worker's thread, inside its pass.
#pragma once

#include <string>
#include <string_view>

#include "tasks/PassoTarefas.h"

namespace qor::tasks {

// The e-mail step of a pass; returns at once unless e-mails were asked for.
void EnviaEmails(TPassoTarefas& passo);

}  // namespace qor::tasks
