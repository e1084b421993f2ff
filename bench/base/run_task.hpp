// Runs a coroutine on an io_context from a benchmark's thread until it is done (header-only).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "base/task.hpp"

namespace orvo::bench {

template <class T>
T runTask(boost::asio::io_context& io, base::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr fault;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    fault = e;
    if (!e) out.emplace(std::move(v));
  });
  while (!out && !fault) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

}  // namespace orvo::bench
