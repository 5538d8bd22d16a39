#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "lib/command_args.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/call.hpp"

namespace trelvanix::lib {

// The sequence every asynchronous command follows: on a worker, read the
// arguments; run the body on the blocking pool without holding a worker; answer
// once with its value, its error text, or the prefix and the failed job's text.
template <class Values, class T>
struct AsyncCommand {
  std::string_view name;
  std::string_view failed_job_prefix;
  // Reads the arguments, in order; the first refusal ends the call.
  std::function<std::expected<Values, std::string>(const CommandArgs&,
                                                   const platform::shell::CallRequest&)>
      read;
  std::function<std::expected<T, std::string>(Values)> body;
  std::function<std::string(const T&)> write;
  // The command's own first step, before the body (a log line); may be empty.
  std::function<void(const Values&)> before_body;
  // The command's last step once the body returned (not on a failed job); may be empty.
  std::function<void(const std::expected<T, std::string>&)> after_body;
};

template <class Values, class T>
void start_async_command(
    platform::shell::CallRequest&& call, AsyncCommand<Values, T> command,
    platform::runtime::Runtime& runtime = platform::runtime::Runtime::global()) {
  runtime.spawn([call = std::move(call), command = std::move(command), &runtime]() mutable {
    CommandArgs args(command.name, call.args);
    auto values = command.read(args, call);
    if (!values) {
      std::move(call.answer).reject(std::move(values.error()));
      return;
    }
    if (command.before_body) command.before_body(*values);
    auto answer = std::make_shared<platform::shell::AnswerChannel>(std::move(call.answer));
    runtime.spawn_blocking<std::expected<T, std::string>>(
        [body = command.body, values = std::move(*values)]() mutable {
          return body(std::move(values));
        },
        [answer, command](platform::runtime::JobOutcome<std::expected<T, std::string>> outcome) {
          if (!outcome) {
            std::move(*answer).reject(std::string(command.failed_job_prefix) +
                                      outcome.error().description);
            return;
          }
          if (command.after_body) command.after_body(*outcome);
          if (*outcome) {
            std::move(*answer).resolve(command.write(**outcome));
          } else {
            std::move(*answer).reject(std::move(outcome->error()));
          }
        });
  });
}

struct NoValues {};

inline std::expected<NoValues, std::string> read_nothing(const CommandArgs&,
                                                         const platform::shell::CallRequest&) {
  return NoValues{};
}

}  // namespace trelvanix::lib
