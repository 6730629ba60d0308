#include "core/relays/app_outbox.h"

#include <algorithm>
#include <cassert>

namespace wirelark {

void AppOutbox::setPacer(std::unique_ptr<Throttle> pacer, Released released) {
  pacer_ = std::move(pacer);
  released_ = std::move(released);
}

void AppOutbox::push(std::string bytes, bool joinSmall) {
  if (bytes.empty()) return;
  bytes_ += bytes.size();
  if (pacer_) {
    std::size_t size = bytes.size();
    // The pacer belongs to this outbox, so its actions never outlive it.
    pacer_->pace(size, [this, bytes = std::move(bytes)]() mutable {
      queue_.push_back(std::move(bytes));
      if (released_) released_();
    });
    return;
  }
  // A chunk already handed to the flow is not touched.
  bool frontInFlight = sending_ && queue_.size() == 1;
  if (joinSmall && !queue_.empty() && !frontInFlight &&
      queue_.back().size() + bytes.size() <= joinLimit) {
    queue_.back() += bytes;
  } else {
    queue_.push_back(std::move(bytes));
  }
}

void AppOutbox::sendFront(AppSideFlow& flow, bool joinQueued,
                          std::function<void(std::size_t size, std::int64_t sent)> done) {
  assert(!sending_ && !queue_.empty());
  if (joinQueued && queue_.size() > 1) {
    std::string joined;
    joined.reserve(bytes_);
    for (auto& chunk : queue_) joined += chunk;
    queue_.clear();
    queue_.push_back(std::move(joined));
  }
  sending_ = true;
  std::size_t size = queue_.front().size();
  // A flow with a bounded buffer may take less, and the rest goes again first: the chunk stays
  // queued until the flow says how much it took. A flow that takes sends whole gets the bytes.
  std::string chunk = flow.takesWholeSends() ? std::move(queue_.front()) : queue_.front();
  flow.send(std::move(chunk),
            [size, done = std::move(done)](std::int64_t sent) { done(size, sent); });
}

AppOutbox::Taken AppOutbox::taken(const AppSideFlow& flow, std::size_t size, std::int64_t sent) {
  sending_ = false;
  if (queue_.empty()) return Taken::none;
  if (sent <= 0) return flow.takesWholeSends() ? Taken::failed : Taken::none;
  std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(sent), size);
  if (taken >= size) {
    queue_.pop_front();
  } else {
    queue_.front().erase(0, taken);
  }
  bytes_ -= taken;
  return Taken::some;
}

void AppOutbox::clear() {
  pacer_.reset();
  queue_.clear();
  bytes_ = 0;
}

}  // namespace wirelark
