// Expects a call to throw ClientError and hands the error over for its text to be checked.
#pragma once

#include <gtest/gtest.h>

#include "qorclient/Client.h"

namespace qor::test {

template <class F>
client::ClientError Thrown(F&& f) {
  try {
    f();
  } catch (const client::ClientError& e) {
    return e;
  }
  ADD_FAILURE() << "no ClientError";
  return client::ClientError("");
}

}  // namespace qor::test
