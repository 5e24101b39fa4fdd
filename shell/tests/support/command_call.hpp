#pragma once
// Sending one command through the dispatcher and waiting for its one answer,
// whichever thread gives it: the quick commands answer from their lines, the
// long ones from the pool.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "lib/commands.hpp"

namespace support {

inline commands::Answer call_and_wait(const std::string& name, commands::Json args,
                                      const commands::Services& services,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto answer = std::make_shared<std::promise<commands::Answer>>();
  auto future = answer->get_future();
  EXPECT_TRUE(commands::dispatch_command(
      {name, std::move(args), [answer](commands::Answer a) { answer->set_value(std::move(a)); }},
      services))
      << name;
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << name << " gave no answer";
    return commands::Answer::failure("no answer");
  }
  return future.get();
}

}  // namespace support
