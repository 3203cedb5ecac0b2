#pragma once
// What the update worker tells the window, over a one-way queue. The variants live in their own
// namespace: their names (Status, Error) are the window's words, not the error types of dm.

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace dm::gui {

struct Status {
  std::string text;
};
struct Progress {
  float fraction = 0.0F;
};
struct Error {
  std::string text;
  // Nothing of the installation changed and a client is installed: the window offers to start it.
  bool can_play = false;
};
struct Done {};
struct Launching {};

using GuiMessage = std::variant<Status, Progress, Error, Done, Launching>;

struct Channel;

// Sending never blocks; a message sent once the receiver has gone is dropped without a word.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // True when the message was queued; false when it was dropped, the receiver having gone (the
  // worker needs no answer: it learns of a closed window from the cancel flag).
  bool send(GuiMessage message) const;

 private:
  std::shared_ptr<Channel> channel_;
};

// The one receiving end; destroying it makes every later send a no-op.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();
  // The oldest queued message, without waiting; nullopt when the queue is empty.
  std::optional<GuiMessage> try_receive();

 private:
  std::shared_ptr<Channel> channel_;
};

struct MessageQueue {
  Sender sender;
  Receiver receiver;
};
// An unbounded first-in-first-out queue: any number of senders (Sender copies), one receiver.
MessageQueue make_message_queue();

}  // namespace dm::gui
