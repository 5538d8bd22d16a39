#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/call.hpp"

namespace trelvanix::lib {

enum class CommandMode { kSync, kAsync };

using CommandHandler = void (*)(platform::shell::CallRequest&& call);

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandHandler handler;
};

// The index of a known command: a branch on the length, then byte comparisons.
std::optional<size_t> match_command(std::string_view name);
const CommandEntry& command_entry(size_t index);
size_t command_count();

// Runs or starts a page's call. False, with the call left unanswered, for an
// unknown name; the shell then answers command_not_found_text.
bool dispatch_command(platform::shell::CallRequest& call);

// "Command {name} not found"
std::string command_not_found_text(std::string_view name);

}  // namespace trelvanix::lib
