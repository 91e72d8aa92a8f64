// One remote command per SSH session, driven by an event loop on the connection's socket plus a
// wake-up descriptor, so that cancellation and Close reach a command that waits for the NAS.
#include "nas/ssh_remote.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/secret.hpp"
#include "nas/limited_writer.hpp"
#include "nas/sudo.hpp"

namespace qv {

namespace {

// 262144 bytes, the most input runLocked buffers at a time: the next read waits until this chunk
// has been sent completely.
constexpr std::size_t kInputChunk = 256 * 1024;
// The least time a cancelled command gets to end after its session was closed.
constexpr auto kCancelGrace = std::chrono::seconds(2);

// A run after Close, or ended by it, reports the first text and one on a broken connection the
// second. The third is for a run whose context has no deadline and that outlasts the default one.
constexpr const char* kClosedText = "Die Verbindung zum NAS ist geschlossen.";
constexpr const char* kLostText = "Die Verbindung zum NAS ist abgebrochen.";
constexpr const char* kConnTimeText = "Die Verbindung zum NAS hat ihr Zeitlimit überschritten.";
constexpr const char* kStartText = "Der Befehl konnte auf dem NAS nicht gestartet werden.";
constexpr const char* kNoStatusText = "Der NAS-Befehl hat keinen Exit-Status gemeldet.";
constexpr const char* kStatusText = "Der NAS-Befehl ist mit einem Fehlerstatus beendet worden.";
constexpr const char* kSignalText = "Der NAS-Befehl wurde durch ein Signal beendet.";

// The sudo preamble (password line and boundary line) in front of the caller's input.
class prefixedReader final : public Reader {
  public:
    // Takes over the preamble but only refers to the caller's reader, which must therefore outlive
    // this object.
    prefixedReader(std::string prefix, Reader& rest) : prefix_(std::move(prefix)), rest_(rest) {}
    ~prefixedReader() override { wipe(prefix_); }
    // A copy would put the sudo password into a second buffer.
    prefixedReader(const prefixedReader&) = delete;
    prefixedReader& operator=(const prefixedReader&) = delete;

    // Serves the prefix first and does not mix it with the rest in one call: with a 42-byte prefix
    // and a 262144-byte buffer, the first read returns 42 and the second goes to the caller's
    // reader. A short result is fine, since runLocked takes only 0 as the end of the input.
    Result<std::size_t> read(std::span<char> buf) override {
        if (pos_ < prefix_.size()) {
            std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
            std::copy_n(prefix_.data() + pos_, n, buf.data());
            pos_ += n;
            return n;
        }
        return rest_.read(buf);
    }

  private:
    std::string prefix_;
    std::size_t pos_ = 0;
    Reader& rest_;
};

// What the library reports about one session, through the channel callbacks.
struct sessionState {
    limitedWriter out;
    bool remoteEof = false;
    bool remoteClosed = false;
    std::optional<int> status;
    std::string signal;
};

// The library takes the return value as the number of bytes consumed. The full length is reported
// even when the output cap has been reached, so a chatty command keeps running instead of stalling
// on unread data. The ignored parameter tells standard error from standard output; both land in
// the same buffer.
int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
    static_cast<sessionState*>(user)->out.Write(
        std::string_view(static_cast<const char*>(data), len));
    return static_cast<int>(len);
}
void onEof(ssh_session, ssh_channel, void* user) {
    static_cast<sessionState*>(user)->remoteEof = true;
}
void onClose(ssh_session, ssh_channel, void* user) {
    static_cast<sessionState*>(user)->remoteClosed = true;
}
void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
    static_cast<sessionState*>(user)->status = status;
}
void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* user) {
    // A signal without a name is stored as "?", because runLocked takes an empty string to mean
    // that no signal was reported.
    static_cast<sessionState*>(user)->signal = signal ? signal : "?";
}

// Reads until the non-blocking descriptor is empty; a counter left above zero would keep it
// readable and make the following polls return at once.
int onWake(socket_t fd, int, void*) {
    std::uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
    return 0;
}

// Puts the text in front of the library's own message as its cause, or uses the text alone when
// there is no session or no message.
Error libraryError(ssh_session s, const char* text, ErrorKind kind) {
    const char* detail = s ? ssh_get_error(s) : nullptr;
    if (detail && *detail)
        return Error(detail).wrap(text, kind);
    return Error(text, kind);
}

}  // namespace

// Takes over the session, which Close frees. Non-blocking mode makes library calls return
// SSH_AGAIN instead of waiting, so that runLocked can check for cancellation in between. A failed
// setup step is not reported here: it marks the connection as broken, and later runs then fail
// with kLostText.
sshRemote::sshRemote(ssh_session client, int conn, Secret password, const linkWatch& watch)
    : conn_(conn), client_(client), password_(std::move(password)), quietSend_(watch.quietSend) {
    // A descriptor of its own for the same socket: shutdown on it reaches the session's
    // connection, and it stays valid after ssh_free has closed the session's descriptor, so a
    // repeated Close cannot hit a reused number.
    interrupt_ = ::fcntl(conn_, F_DUPFD_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ssh_set_blocking(client_, 0);
    event_ = ssh_event_new();
    if (event_) {
        ssh_event_add_session(event_, client_);
        if (wake_ >= 0)
            ssh_event_add_fd(event_, wake_, POLLIN, onWake, nullptr);
    }
    if (interrupt_ < 0 || wake_ < 0 || !event_)
        broken_ = true;
}

// Close comes first because it still uses both descriptors.
sshRemote::~sshRemote() {
    (void)Close();
    if (interrupt_ >= 0)
        ::close(interrupt_);
    if (wake_ >= 0)
        ::close(wake_);
}

// Waits for a running command, since that holds the mutex throughout; the setting applies from the
// next command on.
void sshRemote::setSudo(bool on) {
    std::lock_guard lock(mu_);
    sudo_ = on;
}

bool sshRemote::sudo() {
    std::lock_guard lock(mu_);
    return sudo_;
}

void sshRemote::setDefaultDeadline(Clock::duration d) {
    std::lock_guard lock(mu_);
    defaultDeadline_ = d;
}

// Takes no lock, because the run to be woken holds the mutex. The write can be ignored when it
// fails on a full counter: the descriptor is readable then anyway.
void sshRemote::wake() {
    if (wake_ < 0)
        return;
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
}

void sshRemote::drainWake() {
    if (wake_ >= 0)
        onWake(wake_, 0, nullptr);
}

// Shuts the socket down without closing it, as the session still owns its descriptor. Later runs
// are turned away by the flag.
void sshRemote::breakConnection() {
    broken_ = true;
    if (interrupt_ >= 0)
        ::shutdown(interrupt_, SHUT_RDWR);
}

RunResult sshRemote::Run(const Context& ctx, std::string_view command, std::string_view input) {
    StringReader reader(input);
    return RunStream(ctx, command, reader);
}

// Holding the mutex for the whole run is what makes commands run one at a time. The context is
// checked after the lock, since it may have ended during the wait for an earlier command.
RunResult sshRemote::RunStream(const Context& ctx, std::string_view command, Reader& input) {
    std::lock_guard lock(mu_);
    if (auto e = ctx.err())
        return {"", *e};
    return runLocked(ctx, command, input);
}

// Needs the mutex held. The command goes through three stages: opening the channel and starting
// it, exchanging input and output until the NAS closes the channel, then turning the recorded
// status into a result. Each stage alternates non-blocking library calls with check() and pump().
RunResult sshRemote::runLocked(const Context& ctx, std::string_view commandText, Reader& input) {
    if (closed_ || closing_)
        return {"", Error::connectionLost(kClosedText)};
    if (broken_)
        return {"", Error::connectionLost(kLostText)};

    const std::optional<Clock::time_point> ctxDeadline = ctx.deadline();
    // Which deadline applies decides what its expiry costs: the caller's ends the command and
    // spares the connection if the NAS closes the channel in time, while the default one breaks
    // the connection.
    const Clock::time_point connDeadline = ctxDeadline.value_or(Clock::now() + defaultDeadline_);
    // Leftover wake-ups are cleared before the registration; the other way round, this context's
    // own wake-up could be swallowed.
    drainWake();
    DoneRegistration onEnd = ctx.onDone([this] { wake(); });

    std::string command(commandText);
    std::optional<prefixedReader> sudoInput;
    Reader* in = &input;
    if (sudo_) {
        sudoWrapped w = sudoStreamCommand(commandText);
        command = std::move(w.command);
        std::string preamble;
        // Room for both parts and two line breaks, for example 8 + 32 + 2 = 42 bytes, so that the
        // string does not grow after the password is in it and leave a copy in freed memory.
        preamble.reserve(password_.size() + w.boundary.size() + 2);
        preamble.append(password_.view());
        preamble += '\n';
        preamble += w.boundary;
        preamble += '\n';
        sudoInput.emplace(std::move(preamble), input);
        in = &*sudoInput;
    }

    enum class stop { none, context, connDeadline, closing, lost };
    auto connected = [&] {
        return ssh_is_connected(client_) &&
               !(ssh_get_status(client_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
    };
    // The order sets which reason wins when several hold: Close before the context, the context
    // before the time, and a lost connection last.
    auto check = [&]() -> stop {
        if (closing_)
            return stop::closing;
        if (ctx.done())
            return stop::context;
        if (Clock::now() >= connDeadline)
            return ctxDeadline ? stop::context : stop::connDeadline;
        if (!connected())
            return stop::lost;
        return stop::none;
    };
    // Something for the NAS to acknowledge whenever nothing was sent for a while (a silent
    // command, a full send window): the socket's limit on unacknowledged data then ends a
    // connection whose peer has vanished, also while the assistant only waits.
    Clock::time_point lastSent = Clock::now();
    auto keepTalking = [&] {
        const Clock::time_point now = Clock::now();
        if (now - lastSent < quietSend_)
            return;
        (void)ssh_send_ignore(client_, "");
        lastSent = now;
    };
    // Waits for socket activity, a wake-up or the time, and lets the library handle packets.
    auto pump = [&](Clock::time_point until) {
        keepTalking();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // Waits at most a second at a time, so the loops recheck their conditions and keepTalking
        // gets its turn even on a silent line: 30 s left gives 1000 ms, a time already past gives
        // 0, a poll without waiting.
        int ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
        ssh_event_dopoll(event_, ms);
    };

    sessionState st;
    ssh_channel_callbacks_struct cb{};
    cb.userdata = &st;
    cb.channel_data_function = onData;
    cb.channel_eof_function = onEof;
    cb.channel_close_function = onClose;
    cb.channel_exit_status_function = onExitStatus;
    cb.channel_exit_signal_function = onExitSignal;
    // Records the structure's size, by which the library tells which callback fields exist.
    ssh_callbacks_init(&cb);

    ssh_channel ch = ssh_channel_new(client_);
    if (!ch)
        return {"", libraryError(client_, kStartText, ErrorKind::Failure)};
    ssh_set_channel_callbacks(ch, &cb);
    // Callbacks go first, so that freeing the channel cannot call into st. Every return after the
    // channel's creation has to pass through here once.
    auto release = [&] {
        ssh_remove_channel_callbacks(ch, &cb);
        ssh_channel_free(ch);
    };
    // More than a translation: a passed default deadline shuts the socket down and a lost
    // connection sets broken_, so later runs fail at once. A context end leaves the connection
    // usable.
    auto failure = [&](stop why) -> Error {
        switch (why) {
            case stop::context:
                // The clock comparison in check() can notice the deadline before the context
                // reports an error; the fallback covers that gap.
                return ctx.err().value_or(Error::deadlineExpired());
            case stop::closing:
                return Error::connectionLost(kClosedText);
            case stop::connDeadline:
                breakConnection();
                return Error::connectionLost(kConnTimeText);
            default:
                broken_ = true;
                return libraryError(client_, kLostText, ErrorKind::ConnectionLost);
        }
    };

    // Session and command start.
    stop why = stop::none;
    int rc;
    // check() runs only after SSH_AGAIN, so a start that succeeds right at the deadline still
    // counts.
    while ((rc = ssh_channel_open_session(ch)) == SSH_AGAIN && (why = check()) == stop::none) {
        pump(connDeadline);
    }
    if (rc == SSH_OK) {
        while ((rc = ssh_channel_request_exec(ch, command.c_str())) == SSH_AGAIN &&
               (why = check()) == stop::none) {
            pump(connDeadline);
        }
    }
    if (rc != SSH_OK) {
        // A refusal on a live connection fails this command alone; if the connection is gone as
        // well, failure() marks it broken.
        if (why == stop::none)
            why = connected() ? stop::none : stop::lost;
        Error e = why == stop::none ? libraryError(client_, kStartText, ErrorKind::Failure)
                                    : failure(why);
        release();
        return {"", e};
    }

    // Input out, output in, until the NAS closes the session.
    std::vector<char> buf(kInputChunk);
    std::size_t have = 0, off = 0;
    bool inputEnd = false, eofSent = false, writeFailed = false;
    std::optional<Error> inputError;
    // Waits for the channel's close rather than for the end of output, because the exit status may
    // arrive after that.
    while (!st.remoteClosed) {
        if ((why = check()) != stop::none)
            break;
        bool wrote = false;
        if (!eofSent && !writeFailed) {
            // Both offsets start at 0, so the first pass reads at once. A read of 0 bytes sets
            // inputEnd and leaves off == have, which sends the end-of-file in the same pass.
            if (off == have && !inputEnd) {
                auto r = in->read(std::span<char>(buf.data(), buf.size()));
                if (!r) {
                    inputError = r.error();
                    break;
                }
                have = *r;
                off = 0;
                inputEnd = (*r == 0);
            }
            if (off < have) {
                int n = ssh_channel_write(ch, buf.data() + off, static_cast<uint32_t>(have - off));
                if (n == SSH_ERROR) {
                    // The command ended without reading all of its input; its status decides.
                    writeFailed = true;
                } else if (n > 0) {
                    // The library may take only part of the chunk, as far as the send window
                    // allows; the remainder goes out in later passes.
                    off += static_cast<std::size_t>(n);
                    wrote = true;
                    lastSent = Clock::now();
                }
            }
            if (off == have && inputEnd) {
                ssh_channel_send_eof(ch);
                eofSent = true;
            }
        }
        // After a successful write the poll does not wait, so output is still collected while more
        // input is ready to go. With a full window or nothing to send, it sleeps until something
        // happens.
        pump(wrote ? Clock::now() : connDeadline);
    }
    std::fill(buf.begin(), buf.end(), '\0');

    if (st.remoteClosed) {
        release();
        if (inputError)
            return {st.out.contents(), *inputError};
        // A reported status takes precedence over a signal, and 0 is a success even if the command
        // left part of its input unread.
        if (st.status) {
            if (*st.status == 0)
                return {st.out.contents(), std::nullopt};
            return {st.out.contents(), Error::exitStatus(*st.status, kStatusText)};
        }
        if (!st.signal.empty()) {
            return {st.out.contents(), Error(kSignalText)};
        }
        return {st.out.contents(), Error(kNoStatusText)};
    }

    if (inputError || why == stop::context) {
        // Stop the command and wait until the NAS reports the session's end, within the
        // connection's deadline (a short grace when that has already passed); a command that
        // outlives it costs the connection. sshd cannot signal the commands of a root login,
        // so there the wait lasts until the command ends by itself.
        ssh_channel_request_send_signal(ch, "TERM");
        ssh_channel_close(ch);
        // With 30 s left the wait may take those 30 s; with 1 s left, or none, it takes up to 2 s.
        const Clock::time_point waitEnd = std::max(connDeadline, Clock::now() + kCancelGrace);
        while (!st.remoteClosed && !closing_ && connected() && Clock::now() < waitEnd) {
            pump(waitEnd);
        }
        if (!st.remoteClosed && !closing_ && connected())
            breakConnection();
        release();
        if (inputError)
            return {st.out.contents(), *inputError};
        // Reported as the context's end even if the NAS closed the channel during the wait,
        // together with the output collected so far.
        return {st.out.contents(), failure(stop::context)};
    }
    Error e = failure(why);
    release();
    return {st.out.contents(), e};
}

std::optional<Error> sshRemote::Close() {
    // The flag, the shutdown and the wake-up come before the lock: a running command holds the
    // mutex, and these make its loop end. Locking first would mean waiting for the command to
    // finish by itself.
    closing_ = true;
    if (interrupt_ >= 0)
        ::shutdown(interrupt_, SHUT_RDWR);
    wake();
    std::lock_guard lock(mu_);
    // Makes repeated calls harmless, such as the destructor's after an explicit Close. The event
    // lets go of the descriptor and the session before it is freed, and the session is freed last.
    if (!closed_) {
        closed_ = true;
        if (event_) {
            if (wake_ >= 0)
                ssh_event_remove_fd(event_, wake_);
            ssh_event_remove_session(event_, client_);
            ssh_event_free(event_);
            event_ = nullptr;
        }
        if (client_) {
            ssh_disconnect(client_);
            ssh_free(client_);  // also closes the socket
            client_ = nullptr;
        }
    }
    password_.clear();
    return std::nullopt;
}

}  // namespace qv
