/*
 * Builds the pools a client context holds, runs CPU work inline or on the CPU pool by size, and
 * makes the shared TLS client context once. `tls_context` reads the made context first and calls
 * `make` only when there is none, on the blocking pool when one exists. `make` lets one maker at a
 * time through `making_` and publishes the result under `mutex_`.
 */
#include "agent_providers/http/client_context.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "http/client_context_impl.hpp"

namespace agent_providers::http {

namespace ssl = boost::asio::ssl;

ClientContext::ClientContext() : ClientContext(nullptr, nullptr) {}

ClientContext::ClientContext(std::shared_ptr<agent_async::BlockingPool> blocking,
                             std::shared_ptr<agent_async::BlockingPool> cpu)
    : impl_(std::make_unique<Impl>(std::move(blocking), std::move(cpu))) {}

ClientContext::~ClientContext() = default;

agent_async::Task<void> ClientContext::compute(std::size_t bytes, std::function<void()> work) const {
  // Small answers, or a context without a CPU pool, run `work` at once on the awaiting thread;
  // only answers above `kInlineAnswerBytes` go to the pool.
  if (!impl_->cpu || bytes <= kInlineAnswerBytes) {
    work();
    co_return;
  }
  co_await impl_->cpu->run(std::move(work));
}

std::shared_ptr<ssl::context> ClientContext::Impl::made() const {
  std::lock_guard lock(mutex_);
  return tls_;
}

std::expected<std::shared_ptr<ssl::context>, HttpError> ClientContext::Impl::make() {
  std::lock_guard making(making_);
  // A caller that waited on `making_` finds the context the first maker stored and returns it
  // without loading the trust store again.
  if (auto existing = made()) return existing;
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& failure) {
    return std::unexpected(HttpError{fmt::format("TLS set-up failed: {}", failure.code().message())});
  }
  boost::system::error_code ec;
  // These options leave only TLS 1.2 and later. On any failure below, `tls_` stays null, so the
  // next call tries again.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  if (!ec) context->set_default_verify_paths(ec);
  if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(HttpError{fmt::format("TLS set-up failed: {}", ec.message())});
  std::lock_guard lock(mutex_);
  tls_ = context;
  return context;
}

boost::asio::awaitable<std::expected<std::shared_ptr<ssl::context>, HttpError>> ClientContext::Impl::tls_context() {
  if (auto existing = made()) co_return existing;
  if (!blocking) co_return make();
  // Loading the trust store reads files: it waits on the disk, off the awaiting thread.
  std::optional<std::expected<std::shared_ptr<ssl::context>, HttpError>> result;
  // `result` lives in this coroutine's frame and is read only after the awaited run resumes the
  // coroutine.
  std::function<void()> load = [this, &result] { result.emplace(make()); };
  co_await blocking->run(std::move(load));
  co_return std::move(*result);
}

}  // namespace agent_providers::http
