#include "tasks/PassoTarefas.h"

namespace qor::tasks {}  // namespace qor::tasks
