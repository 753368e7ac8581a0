#include "ov/base/error.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <cstdlib>
#include <unistd.h>

namespace ov {
namespace {

void collect(const std::exception& e, std::vector<std::string>& out) {
  out.emplace_back(e.what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    collect(inner, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

std::string join_chain(const std::vector<std::string>& chain) {
  std::string text;
  for (const std::string& line : chain) {
    if (!text.empty()) text += ": ";
    text += line;
  }
  return text;
}

// Appends `message` with its continuation lines indented by `indent` columns.
void append_indented(std::string& out, std::string_view message, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = message.find('\n', start);
    out.append(message.substr(start, end == std::string_view::npos ? end : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    out.append(indent, ' ');
  }
}

}  // namespace

void rethrow_with_context(std::string context) { std::throw_with_nested(Error(context)); }

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> chain;
  collect(e, chain);
  return chain;
}

std::vector<std::string> error_chain(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& caught) {
    return error_chain(caught);
  } catch (...) {
    return {"unknown error"};
  }
}

std::string error_text(const std::exception& e) { return join_chain(error_chain(e)); }
std::string error_text(const std::exception_ptr& e) { return join_chain(error_chain(e)); }

std::string format_error_report(const std::exception_ptr& e) {
  const std::vector<std::string> chain = error_chain(e);
  std::string out = "Error: ";
  append_indented(out, chain.front(), 7);
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    out += "    ";
    append_indented(out, chain[1], 4);
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    out += fmt::format("{:>5}: ", i - 1);
    append_indented(out, chain[i], 7);
  }
  return out;
}

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // write(2) directly: no locks, no allocation after this point, safe from any thread.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace ov
