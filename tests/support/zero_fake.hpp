#pragma once

// The provisioning-API fake (tests/fakes/zero_fake.py) as a child process
// of a C++ test: scripted answers and recording as for the model fake, and
// by default a new instance per POST .../instances.

#include <string>
#include <string_view>

#include "tests/support/openai_fake.hpp"

namespace ovrin::testing {

class ZeroFake : public OpenAIFake {
 public:
  ZeroFake() : OpenAIFake({}, {}, "zero_fake.py") {}

  // The coordinates later instances carry, as the fake's JSON record:
  // {"host": ..., "port": ..., "username": ..., "password": ..., "id": ...}.
  void SetInstance(std::string_view instance_json) {
    Configure("{\"instance\": " + std::string(instance_json) + "}");
  }
};

}  // namespace ovrin::testing
