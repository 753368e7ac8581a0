// ov/base/thread_name.hpp: named threads.
//
// Every thread of the system carries a name (shown by ps, top and debuggers) and has a stop
// path. Long-lived loops (a connection reader, a watchdog) get a `std::jthread` of their own
// through `start_named_thread`, whose function receives the thread's stop token:
//
//   std::jthread reader = ov::start_named_thread("ov-reader", [](std::stop_token stop) {
//     while (!stop.stop_requested()) { ... wait with `stop` ... }
//   });   // the destructor requests stop and joins
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace ov {

// Names the calling thread (the kernel keeps the first 15 bytes).
void set_current_thread_name(std::string_view name);

// Starts a std::jthread named `name` that runs `fn(stop_token)`.
template <class F>
std::jthread start_named_thread(std::string name, F&& fn) {
  static_assert(std::is_invocable_v<std::decay_t<F>&, std::stop_token>,
                "a named thread's function takes its std::stop_token");
  return std::jthread([name = std::move(name), fn = std::forward<F>(fn)](std::stop_token stop) mutable {
    set_current_thread_name(name);
    fn(std::move(stop));
  });
}

}  // namespace ov
