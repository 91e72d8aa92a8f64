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

// The sudo preamble (password line, boundary line) in front of the caller's input; the preamble
// is wiped when the command is done.
class sudoInput final : public Reader {
  public:
    sudoInput(std::string_view password, std::string_view boundary, Reader& rest) : rest_(rest) {
        prefix_.reserve(password.size() + boundary.size() + 2);
        prefix_.append(password);
        prefix_ += '\n';
        prefix_.append(boundary);
        prefix_ += '\n';
    }
    ~sudoInput() override { wipe(prefix_); }
    sudoInput(const sudoInput&) = delete;
    sudoInput& operator=(const sudoInput&) = delete;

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

// One session's channel with the callbacks that fill its state; both go on every exit.
class channelOwner {
  public:
    channelOwner(ssh_session client, sessionState& st) : ch_(ssh_channel_new(client)) {
        cb_.userdata = &st;
        cb_.channel_data_function = onData;
        cb_.channel_eof_function = onEof;
        cb_.channel_close_function = onClose;
        cb_.channel_exit_status_function = onExitStatus;
        cb_.channel_exit_signal_function = onExitSignal;
        ssh_callbacks_init(&cb_);
        if (ch_)
            ssh_set_channel_callbacks(ch_, &cb_);
    }
    ~channelOwner() {
        if (ch_) {
            ssh_remove_channel_callbacks(ch_, &cb_);
            ssh_channel_free(ch_);
        }
    }
    channelOwner(const channelOwner&) = delete;
    channelOwner& operator=(const channelOwner&) = delete;

    ssh_channel get() const { return ch_; }

  private:
    ssh_channel_callbacks_struct cb_{};
    ssh_channel ch_;
};

// The command's input on its way out, a chunk at a time; the chunk buffer is wiped at the end
// (it may have held the sudo password).
class inputFeed {
  public:
    explicit inputFeed(Reader& in) : in_(in), buf_(kInputChunk) {}
    ~inputFeed() { std::fill(buf_.begin(), buf_.end(), '\0'); }
    inputFeed(const inputFeed&) = delete;
    inputFeed& operator=(const inputFeed&) = delete;

    // Hands the channel what it takes of the input, and the end of input once all of it is out.
    // Whether anything was written, or the input's read failure.
    Result<bool> send(ssh_channel ch) {
        if (eofSent_ || writeFailed_)
            return false;
        if (off_ == have_ && !inputEnd_) {
            auto r = in_.read(std::span<char>(buf_.data(), buf_.size()));
            if (!r)
                return fail(r.error());
            have_ = *r;
            off_ = 0;
            inputEnd_ = (*r == 0);
        }
        bool wrote = false;
        if (off_ < have_) {
            int n = ssh_channel_write(ch, buf_.data() + off_, static_cast<uint32_t>(have_ - off_));
            if (n == SSH_ERROR) {
                // The command ended without reading all of its input; its status decides.
                writeFailed_ = true;
            } else if (n > 0) {
                off_ += static_cast<std::size_t>(n);
                wrote = true;
            }
        }
        if (off_ == have_ && inputEnd_) {
            ssh_channel_send_eof(ch);
            eofSent_ = true;
        }
        return wrote;
    }

  private:
    Reader& in_;
    std::vector<char> buf_;
    std::size_t have_ = 0;
    std::size_t off_ = 0;
    bool inputEnd_ = false;
    bool eofSent_ = false;
    bool writeFailed_ = false;
};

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

sshRemote::~sshRemote() {
    Close();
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

// One command's run on the connection: its deadlines and the steps that move it along.
struct sshRemote::command {
    // Why a command is left before the NAS has closed its session.
    enum class cause { none, context, connDeadline, closing, lost };

    // How the exchange ended: the NAS closed the session (finished), or why it was left.
    struct pumpEnd {
        bool finished = false;
        cause why = cause::none;
        std::optional<Error> inputError;
    };

    command(sshRemote& remote, const Context& context)
        : r(remote),
          ctx(context),
          ctxDeadline(context.deadline()),
          connDeadline(ctxDeadline.value_or(Clock::now() + remote.defaultDeadline_)) {}

    bool connected() const {
        return ssh_is_connected(r.client_) &&
               !(ssh_get_status(r.client_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
    }

    cause check() const {
        if (r.closing_)
            return cause::closing;
        if (ctx.done())
            return cause::context;
        if (Clock::now() >= connDeadline)
            return ctxDeadline ? cause::context : cause::connDeadline;
        if (!connected())
            return cause::lost;
        return cause::none;
    }

    // Something for the NAS to acknowledge whenever nothing was sent for a while (a silent
    // command, a full send window): the socket's limit on unacknowledged data then ends a
    // connection whose peer has vanished, also while the assistant only waits.
    void keepTalking() {
        const Clock::time_point now = Clock::now();
        if (now - lastSent < r.quietSend_)
            return;
        (void)ssh_send_ignore(r.client_, "");
        lastSent = now;
    }

    // Waits for socket activity, a wake-up or the time, and lets the library handle packets.
    void poll(Clock::time_point until) {
        keepTalking();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        int ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
        ssh_event_dopoll(r.event_, ms);
    }

    Error failure(cause why) {
        switch (why) {
            case cause::context:
                return ctx.err().value_or(Error::deadlineExpired());
            case cause::closing:
                return Error::connectionLost(kClosedText);
            case cause::connDeadline:
                r.breakConnection();
                return Error::connectionLost(kConnTimeText);
            default:
                r.broken_ = true;
                return libraryError(r.client_, kLostText, ErrorKind::ConnectionLost);
        }
    }

    // Opens the session and starts the command in it.
    std::optional<Error> open(ssh_channel ch, const std::string& text) {
        cause why = cause::none;
        int rc;
        while ((rc = ssh_channel_open_session(ch)) == SSH_AGAIN && (why = check()) == cause::none)
            poll(connDeadline);
        if (rc == SSH_OK) {
            while ((rc = ssh_channel_request_exec(ch, text.c_str())) == SSH_AGAIN &&
                   (why = check()) == cause::none) {
                poll(connDeadline);
            }
        }
        if (rc == SSH_OK)
            return std::nullopt;
        if (why == cause::none)
            why = connected() ? cause::none : cause::lost;
        return why == cause::none ? libraryError(r.client_, kStartText, ErrorKind::Failure)
                                  : failure(why);
    }

    // Input out, output in, until the NAS closes the session or the command must be left.
    pumpEnd pump(ssh_channel ch, Reader& in, const sessionState& st) {
        inputFeed feed(in);
        pumpEnd end;
        while (!st.remoteClosed) {
            if ((end.why = check()) != cause::none)
                break;
            auto wrote = feed.send(ch);
            if (!wrote) {
                end.inputError = wrote.error();
                break;
            }
            if (*wrote)
                lastSent = Clock::now();
            poll(*wrote ? Clock::now() : connDeadline);
        }
        end.finished = st.remoteClosed;
        return end;
    }

    // Stops the command and waits until the NAS reports the session's end, within the
    // connection's deadline (a short grace when that has already passed); a command that
    // outlives it costs the connection. sshd cannot signal the commands of a root login, so
    // there the wait lasts until the command ends by itself.
    void stop(ssh_channel ch, const sessionState& st) {
        ssh_channel_request_send_signal(ch, "TERM");
        ssh_channel_close(ch);
        const Clock::time_point waitEnd = std::max(connDeadline, Clock::now() + kCancelGrace);
        while (!st.remoteClosed && !r.closing_ && connected() && Clock::now() < waitEnd)
            poll(waitEnd);
        if (!st.remoteClosed && !r.closing_ && connected())
            r.breakConnection();
    }

    // The run's outcome: the input's failure, why the command was left, or its exit.
    RunResult classify(const sessionState& st, const pumpEnd& end) {
        std::string out = st.out.contents();
        if (end.inputError)
            return {std::move(out), *end.inputError};
        if (!end.finished)
            return {std::move(out), failure(end.why)};
        if (st.status) {
            if (*st.status == 0)
                return {std::move(out), std::nullopt};
            return {std::move(out), Error::exitStatus(*st.status, kStatusText)};
        }
        if (!st.signal.empty())
            return {std::move(out), Error(kSignalText)};
        return {std::move(out), Error(kNoStatusText)};
    }

    sshRemote& r;
    const Context& ctx;
    const std::optional<Clock::time_point> ctxDeadline;
    const Clock::time_point connDeadline;
    Clock::time_point lastSent = Clock::now();
};

RunResult sshRemote::runLocked(const Context& ctx, std::string_view commandText, Reader& input) {
    if (closed_ || closing_)
        return {"", Error::connectionLost(kClosedText)};
    if (broken_)
        return {"", Error::connectionLost(kLostText)};

    command run(*this, ctx);
    drainWake();
    DoneRegistration onEnd = ctx.onDone([this] { wake(); });

    std::string text(commandText);
    std::optional<sudoInput> viaSudo;
    if (sudo_) {
        sudoWrapped w = sudoStreamCommand(commandText);
        text = std::move(w.command);
        viaSudo.emplace(password_.view(), w.boundary, input);
    }
    Reader& in = viaSudo ? static_cast<Reader&>(*viaSudo) : input;

    sessionState st;
    const channelOwner ch(client_, st);
    if (!ch.get())
        return {"", libraryError(client_, kStartText, ErrorKind::Failure)};
    if (auto e = run.open(ch.get(), text))
        return {"", *e};
    const command::pumpEnd end = run.pump(ch.get(), in, st);
    if (!end.finished && (end.inputError || end.why == command::cause::context))
        run.stop(ch.get(), st);
    return run.classify(st, end);
}

void sshRemote::Close() {
    closing_ = true;
    if (interrupt_ >= 0)
        ::shutdown(interrupt_, SHUT_RDWR);
    wake();
    std::lock_guard lock(mu_);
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
}

}  // namespace qv
