/*
 * Offers data on the X11 CLIPBOARD selection and reads what other clients offer there. A write
 * queues a command, wakes the serving thread through a pipe and blocks until that thread reports
 * whether it got the ownership; the thread then answers requests and feeds large transfers piece
 * by piece. Reads open a separate connection for each call, so even our own offer comes back
 * through the serving thread. mutex_ guards the command queue, the stop flag, the fetch counter
 * and the ownership flag, and start() has to succeed before anything is written.
 */
#include "desktop/platform/linux/x11_desktop.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

// Xlib's macros (Status, True, None...) would rewrite our own names: its headers come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tw::platform::x11 {

namespace {

// Data larger than this goes out in increments, as receivers expect for big selections.
constexpr std::size_t incr_threshold = 256 * 1024;
// 300 KiB is above the threshold and goes out as four pieces of 64 KiB, one of 44 KiB and an empty
// one that ends the transfer.
constexpr std::size_t incr_chunk = 64 * 1024;
// Applies to each wait and not to a whole conversion: every increment gets a fresh limit, so a
// large transfer may take much longer.
constexpr auto reply_limit = std::chrono::milliseconds(1500);

// Targets that describe the selection instead of carrying data: never saved, always answered.
bool is_meta_target(const std::string& name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

// An atom the server does not know gives an empty name, which capture() skips.
std::string atom_name(Display* d, Atom a) {
  char* n = XGetAtomName(d, a);
  if (n == nullptr) return {};
  std::string out(n);
  XFree(n);
  return out;
}

struct PropertyValue {
  Atom type = 0;
  int format = 0;
  std::string bytes;
};

// Reads the whole property in pieces; items of format 32 arrive as longs and are narrowed back.
std::optional<PropertyValue> read_property(Display* d, Window w, Atom property, bool remove) {
  PropertyValue value;
  long offset = 0;
  for (;;) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Offset and length count units of 32 bits, so one round reads up to 4 MiB. The property is
    // not deleted here, because later rounds still need it.
    if (XGetWindowProperty(d, w, property, offset, 1 << 20, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
      return std::nullopt;
    // No type means that the property does not exist. An existing but empty property has a type
    // and comes back as an empty value, which the end of an incremental transfer relies on.
    if (type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    value.type = type;
    value.format = format;
    if (format == 32) {
      const long* items = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        // A long has 8 bytes on 64-bit Linux while the item has 32 bits; keeping the low half
        // makes each item exactly 4 bytes, the step capture() uses to walk the list of targets.
        auto v = static_cast<std::uint32_t>(items[i]);
        value.bytes.append(reinterpret_cast<const char*>(&v), 4);
      }
    } else {
      value.bytes.append(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(format / 8));
    }
    XFree(data);
    // Back to 32-bit units: 4194304 items of format 8 move the offset by 1048576.
    offset += static_cast<long>(count * static_cast<unsigned long>(format) / 32);
    if (after == 0) break;
  }
  // Deleted after the last round, because to an owner sending increments the deletion is the
  // request for the next piece.
  if (remove) XDeleteProperty(d, w, property);
  return value;
}

// A short-lived connection that asks the current owner for conversions.
class Requestor {
 public:
  // Property events are selected before any conversion starts; otherwise the notices that announce
  // increments would never arrive.
  Requestor(Display* d, const Clock& clock) : d_(d), clock_(clock) {
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    property_ = XInternAtom(d_, "TIDEWELL_TRANSFER", False);
    incr_ = XInternAtom(d_, "INCR", False);
  }
  ~Requestor() { XDestroyWindow(d_, win_); }

  bool owned() const { return XGetSelectionOwner(d_, clipboard_) != None; }

  // The converted data, or nothing when the owner refused or did not answer in time.
  std::optional<PropertyValue> convert(Atom target) {
    // Clears what an earlier conversion that timed out may have left, so that it is not taken for
    // the new answer.
    XDeleteProperty(d_, win_, property_);
    XConvertSelection(d_, clipboard_, target, property_, win_, CurrentTime);
    XFlush(d_);
    XEvent ev;
    if (!wait_for(ev, [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == win_; }))
      return std::nullopt;
    // The owner answers a refusal with no property, which ends the wait at once instead of using
    // up the limit.
    if (ev.xselection.property == None) return std::nullopt;
    // Removing the property also starts an incremental transfer when the value turns out to be the
    // INCR marker.
    auto value = read_property(d_, win_, property_, true);
    XFlush(d_);
    if (!value || value->type != incr_) return value;
    // Increments: each new value of the property is the next piece, an empty one ends the transfer.
    PropertyValue whole;
    // The owner writes the marker before it sends SelectionNotify, so the marker's own property
    // event was already discarded by the wait above and is not mistaken for the first piece.
    for (;;) {
      if (!wait_for(ev, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == property_ &&
                   e.xproperty.state == PropertyNewValue;
          }))
        return std::nullopt;
      auto piece = read_property(d_, win_, property_, true);
      XFlush(d_);
      if (!piece) return std::nullopt;
      if (piece->bytes.empty()) break;
      whole.type = piece->type;
      whole.format = piece->format;
      whole.bytes += piece->bytes;
    }
    return whole;
  }

 private:
  // Discards events that do not match, so a caller can wait for just one kind at a time. The
  // deadline is fixed at the start: unrelated traffic does not extend it.
  template <typename Pred>
  bool wait_for(XEvent& ev, Pred pred) {
    const auto deadline = clock_.now() + reply_limit;
    for (;;) {
      // Xlib's queue is emptied before polling, because poll sees the socket alone and would sleep
      // on events already read into memory.
      while (XPending(d_) > 0) {
        XNextEvent(d_, &ev);
        if (pred(ev)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  Display* d_;
  const Clock& clock_;
  Window win_ = 0;
  Atom clipboard_ = 0, property_ = 0, incr_ = 0;
};

// Owns the clipboard with a hidden window of its own and serves what it offers from one thread,
// which alone uses its connection.
class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(std::string display, const Clock& clock) : display_name_(std::move(display)), clock_(clock) {}

  // Sets up everything the thread uses before starting it. After a failure the destructor can
  // still run: it checks for a missing thread, pipe and connection separately.
  Outcome start() {
    server_ = static_cast<Display*>(open_quiet_display(display_name_));
    if (server_ == nullptr) return fail("无法连接 X 显示服务：" + display_name_);
    win_ = XCreateSimpleWindow(server_, DefaultRootWindow(server_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(server_, "CLIPBOARD", False);
    targets_ = XInternAtom(server_, "TARGETS", False);
    timestamp_ = XInternAtom(server_, "TIMESTAMP", False);
    incr_ = XInternAtom(server_, "INCR", False);
    XFlush(server_);
    if (::pipe(wake_) != 0) return fail("无法创建剪贴板线程的唤醒管道");
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  // The thread sleeps in poll without a limit, so it is woken after the flag is set. The pipe and
  // the connection are released after the join, when nothing else uses them.
  ~X11Clipboard() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      wake();
      thread_.join();
    }
    if (wake_[0] >= 0) {
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
    if (server_) {
      XDestroyWindow(server_, win_);
      close_quiet_display(server_);
    }
  }

  // Asks the owner for its list of types and then converts them one at a time. Without an owner
  // the result is an empty success; an owner that does not answer the list is an error, while a
  // single type that fails is left out.
  Result<ClipboardContents> capture() override {
    Display* d = static_cast<Display*>(open_quiet_display(display_name_));
    if (d == nullptr) return fail("无法连接 X 显示服务：" + display_name_);
    ClipboardContents out;
    {
      Requestor req(d, clock_);
      if (req.owned()) {
        auto list = req.convert(XInternAtom(d, "TARGETS", False));
        if (!list) {
          close_quiet_display(d);
          return fail("剪贴板的持有者没有回答它提供的类型");
        }
        ClipboardItem item;
        // The list holds 4 bytes per atom: 12 bytes give three types, and an incomplete tail is
        // ignored.
        for (std::size_t i = 0; i + 4 <= list->bytes.size(); i += 4) {
          std::uint32_t a = 0;
          std::memcpy(&a, list->bytes.data() + i, 4);
          std::string name = atom_name(d, a);
          if (name.empty() || is_meta_target(name)) continue;
          auto value = req.convert(a);
          // The answering side sends every offered type as format 8, so values of other formats
          // could not be given back unchanged.
          if (!value || value->format != 8 || value->bytes.empty()) continue;
          item.representations.push_back({name, std::move(value->bytes)});
        }
        if (!item.representations.empty()) out.items.push_back(std::move(item));
      }
    }
    close_quiet_display(d);
    return out;
  }

  // Flattens the items into one offer, since a selection has no notion of several items. When two
  // items share a type the first one wins. Empty contents give the clipboard up.
  Outcome restore(const ClipboardContents& contents) override {
    Offer offer;
    for (const auto& item : contents.items)
      for (const auto& r : item.representations)
        if (!offer.count(r.type)) offer.emplace(r.type, r.data);
    return own(std::move(offer), "写回原剪贴板快照失败");
  }

  // The same bytes go out under five names, because receivers differ in which they ask for. An
  // empty text still makes an offer of five types, so the clipboard is owned and not given up.
  Outcome write_text(const std::string& text) override {
    Offer offer;
    for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"})
      offer.emplace(t, text);
    return own(std::move(offer), "写入剪贴板失败：Pasteboard 拒绝写入文本");
  }

  Result<std::string> read_text() override {
    Display* d = static_cast<Display*>(open_quiet_display(display_name_));
    if (d == nullptr) return fail("读取剪贴板失败：无法连接 X 显示服务 " + display_name_);
    std::optional<PropertyValue> value;
    {
      // The inner block destroys the requestor's window while the connection is still open.
      Requestor req(d, clock_);
      if (req.owned()) {
        value = req.convert(XInternAtom(d, "UTF8_STRING", False));
        // Reached after a refusal or a timeout, so an owner that never answers costs two reply
        // limits.
        if (!value) value = req.convert(XA_STRING);
      }
    }
    close_quiet_display(d);
    // An empty clipboard reads as an empty text, as the command-line readers give it.
    return value ? value->bytes : std::string();
  }

  std::uint64_t fetches_answered() override {
    std::lock_guard lock(mutex_);
    return fetches_;
  }

  // The caller takes the counter before triggering a paste and passes it as seen, so a fetch that
  // comes before this call is not missed: with seen = 3, a counter of 4 returns immediately.
  // Losing the ownership also ends the wait, as no further fetch can come.
  void wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    fetch_answered_.wait_for(lock, limit, [&] { return fetches_ > seen || !owner_; });
  }

 private:
  using Offer = std::map<std::string, std::string>;
  struct Command {
    std::optional<Offer> offer;  // nothing: give the clipboard up
    std::promise<bool> done;
  };
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    std::size_t sent = 0;
  };

  // Blocks until the serving thread has applied the command, so that thread must not call it.
  Outcome own(Offer offer, const char* refusal) {
    Command cmd;
    cmd.offer = offer.empty() ? std::nullopt : std::optional<Offer>(std::move(offer));
    // The future is taken before the command, and the promise with it, moves into the queue.
    auto result = cmd.done.get_future();
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(cmd));
    }
    wake();
    if (!result.get()) return fail(refusal);
    return {};
  }

  // The byte stays in the pipe until it is read, so a wake sent between the thread's look at the
  // queue and its poll is not lost.
  void wake() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  void serve() {
    for (;;) {
      std::deque<Command> pending;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // Commands are taken out under the lock but applied without it, because apply() locks the
        // same mutex through set_owner().
        pending.swap(commands_);
      }
      for (auto& cmd : pending) cmd.done.set_value(apply(cmd.offer));
      while (XPending(server_) > 0) {
        XEvent ev;
        XNextEvent(server_, &ev);
        handle(ev);
      }
      XFlush(server_);
      pollfd p[2] = {{ConnectionNumber(server_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents & POLLIN) {
        // One read may swallow several wakes; that loses nothing, since the next round takes the
        // entire queue.
        char buf[64];
        [[maybe_unused]] auto n = ::read(wake_[0], buf, sizeof buf);
      }
    }
  }

  // Replaces the offer and claims or releases the selection. Setting the owner reports no failure,
  // so the server is asked afterwards who holds it: our window for an offer, nobody for a release.
  bool apply(const std::optional<Offer>& offer) {
    offered_.clear();
    if (offer)
      for (const auto& [type, data] : *offer) offered_.emplace(XInternAtom(server_, type.c_str(), False), data);
    XSetSelectionOwner(server_, clipboard_, offer ? win_ : None, CurrentTime);
    XSync(server_, False);
    const Window owner = XGetSelectionOwner(server_, clipboard_);
    set_owner(owner == win_);
    return offer ? owner == win_ : owner == None;
  }

  void set_owner(bool owner) {
    {
      std::lock_guard lock(mutex_);
      owner_ = owner;
    }
    fetch_answered_.notify_all();
  }

  void count_fetch() {
    {
      std::lock_guard lock(mutex_);
      ++fetches_;
    }
    fetch_answered_.notify_all();
  }

  void handle(const XEvent& ev) {
    // Another client has taken the clipboard. Transfers under way continue from their own copies.
    if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard_) {
      offered_.clear();
      set_owner(false);
    } else if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      continue_transfer(ev.xproperty.window, ev.xproperty.atom);
    }
  }

  // Writes the data into the requestor's property first and then sends the notice, since the
  // receiver reads as soon as it is notified. The reply names no property, meaning a refusal,
  // until a branch has delivered something.
  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Old clients name no property: the target's name is the one to use.
    const Atom property = req.property == None ? req.target : req.property;
    reply.property = None;
    // Stays false for a list of types, so that a client merely looking at what is offered does not
    // count as a fetch.
    bool data_sent = false;
    if (req.selection == clipboard_ && !offered_.empty()) {
      if (req.target == targets_) {
        // Xlib takes items of format 32 as longs, whatever the size of a long.
        std::vector<long> atoms{static_cast<long>(targets_), static_cast<long>(timestamp_)};
        for (const auto& [a, data] : offered_) atoms.push_back(static_cast<long>(a));
        XChangeProperty(server_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply.property = property;
      } else if (auto it = offered_.find(req.target); it != offered_.end()) {
        if (it->second.size() <= incr_threshold) {
          XChangeProperty(server_, req.requestor, property, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->second.data()),
                          static_cast<int>(it->second.size()));
        } else {
          // The receiver deletes the property to ask for each next piece.
          XSelectInput(server_, req.requestor, PropertyChangeMask);
          // The marker carries the total size in bytes and no data; the first piece waits for its
          // deletion.
          long size = static_cast<long>(it->second.size());
          XChangeProperty(server_, req.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          transfers_.push_back({req.requestor, property, req.target, it->second, 0});
        }
        reply.property = property;
        data_sent = true;
      }
    }
    XEvent out{};
    out.xselection = reply;
    XSendEvent(server_, req.requestor, False, NoEventMask, &out);
    // The data is with the receiver (increments go on from a copy): the offer may change now.
    if (data_sent) count_fetch();
  }

  // Sends one piece per deletion. Deletions that match no transfer, such as a receiver clearing a
  // small value, are ignored.
  void continue_transfer(Window w, Atom property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != w || it->property != property) continue;
      // Becomes 0 once everything is sent, which produces the empty piece that tells the receiver
      // to stop.
      const std::size_t n = std::min(incr_chunk, it->data.size() - it->sent);
      XChangeProperty(server_, w, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->sent), static_cast<int>(n));
      it->sent += n;
      // The last, empty piece has just gone out.
      if (n == 0) {
        XSelectInput(server_, w, NoEventMask);
        transfers_.erase(it);
      }
      // Needed after the erase as well, which leaves the iterator invalid.
      return;
    }
  }

  std::string display_name_;
  const Clock& clock_;
  Display* server_ = nullptr;
  Window win_ = 0;
  Atom clipboard_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0;
  // The serving thread reads from the first end and wake() writes to the second; -1 means the pipe
  // was never created.
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<Command> commands_;
  std::condition_variable fetch_answered_;
  std::uint64_t fetches_ = 0;
  bool owner_ = false;
  // Used by the serving thread only.
  std::map<Atom, std::string> offered_;
  std::vector<Transfer> transfers_;
};

}  // namespace

// The object is handed out after its thread is running; a write without that thread would wait
// forever for its answer.
Result<std::shared_ptr<Clipboard>> make_clipboard(const std::string& display, const Clock& clock) {
  auto c = std::make_shared<X11Clipboard>(display, clock);
  auto started = c->start();
  if (!started) return fail(started.error());
  return std::shared_ptr<Clipboard>(std::move(c));
}

}  // namespace tw::platform::x11
