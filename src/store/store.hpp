#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/connection.hpp"
#include "store/detail/job.hpp"
#include "store/detail/job_queue.hpp"
#include "store/migrate.hpp"
#include "store/store_error.hpp"

namespace norvo_store {

/// Whether this caller may upgrade an existing database that is behind.
enum class MayMigrate : bool { no, yes };

/// One SQLite database kept open on its own thread, "norvo-store", which runs the work that
/// callers hand it one piece at a time, in the order it came. Copies of a Store share the
/// thread; when the last copy is gone the thread finishes the queued work, closes the database
/// and ends.
class Store {
public:
    /// Opens or creates the database at `path`: private file modes, write-ahead logging,
    /// synchronous NORMAL, foreign keys, a 5 s busy timeout, then the migrations. An existing
    /// database that is behind is backed up first when `may_migrate`, and refused with
    /// older_schema otherwise; one ahead of `migrations` is refused with newer_schema. Blocks
    /// the calling thread for the set-up.
    static Result<Store> open_file(std::filesystem::path const& path, Migrations migrations,
                                   MayMigrate may_migrate);

    /// Finishes the set-up of an open connection (foreign keys, busy timeout), migrates it and
    /// starts the thread. The connection is closed on failure.
    static Result<Store> start(Connection&& conn, Migrations migrations);

    /// Hands `work` to the store thread. `work` is called there with the connection and returns
    /// std::expected<T, StoreError>; the call completes with that result, or with `stopped`
    /// when the thread has ended. The completion runs on the token's executor, never inside
    /// this call, and the caller's thread is not blocked, neither while the queue is full nor
    /// while the work runs. With `use_awaitable` (the default) it is awaited; with
    /// `use_future` it gives a std::future. The token's execution context must outlive the call.
    template <class Work, class Token = boost::asio::use_awaitable_t<>>
    auto call(Work work, Token&& token = Token{}) const {
        using R = detail::WorkResult<Work>;
        static_assert(detail::is_store_result<R>,
                      "store work returns std::expected<T, norvo_store::StoreError>");
        return boost::asio::async_initiate<Token, void(R)>(
            [](auto handler, std::shared_ptr<detail::Sender> const& sender, Work work) {
                // Tracked work keeps the caller's io_context running until the answer comes.
                auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                              boost::asio::execution::outstanding_work.tracked);
                auto reply = [handler = std::move(handler), ex](R result) mutable {
                    boost::asio::post(
                        ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                            std::move(handler)(std::move(result));
                        });
                };
                sender->submit(detail::make_job<R>(std::move(work), std::move(reply)));
            },
            token, sender_, std::move(work));
    }

    detail::JobQueue& queue_for_test() const { return sender_->queue(); }

private:
    explicit Store(std::shared_ptr<detail::Sender> sender) : sender_(std::move(sender)) {}

    std::shared_ptr<detail::Sender> sender_;
};

}  // namespace norvo_store
