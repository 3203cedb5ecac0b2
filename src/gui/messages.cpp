/*
 * Passes messages between threads through one mutex-guarded channel that both ends co-own, so
 * either may be destroyed first.
 */
#include "gui/messages.hpp"

#include <deque>
#include <mutex>

namespace dm::gui {

struct Channel {
  std::mutex mutex;
  std::deque<GuiMessage> queue;
  bool receiver_alive = true;
};

bool Sender::send(GuiMessage message) const {
  const std::lock_guard lock(channel_->mutex);
  // Tested under the lock the destructor takes, so nothing is queued after its clear.
  if (!channel_->receiver_alive) return false;
  channel_->queue.push_back(std::move(message));
  return true;
}

Receiver::~Receiver() {
  if (!channel_) return;  // moved from
  const std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
  // Remaining senders keep the channel alive, so unread messages are freed here.
  channel_->queue.clear();
}

std::optional<GuiMessage> Receiver::try_receive() {
  const std::lock_guard lock(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  // Moved out first, since pop_front destroys the element.
  GuiMessage message = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return message;
}

MessageQueue make_message_queue() {
  auto channel = std::make_shared<Channel>();
  return {Sender(channel), Receiver(channel)};
}

}  // namespace dm::gui
