#include "proc/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "proc/process_tree.h"
#include "proc/spawn_plan.h"

namespace pelmora {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxPassedFds = 32;
// How long the keeper lets the supervisors end their trees themselves before it ends
// whatever is left below it; the whole clean-up stays well under a second.
constexpr auto kSupervisorGrace = 500ms;
constexpr auto kKillLimit = 2s;

// The first byte of a request to a keeper.
constexpr char kStartRequest = 'R';  // start a child: the control socket, the plan, its streams
constexpr char kSpareRequest = 'S';  // fork a spare keeper on the one socket passed
constexpr char kReadyRequest = 'P';  // make a supervisor that waits on the one socket passed

std::mutex keeper_lock;

// Sends one request byte with `fds` passed along; the system's errno on failure.
int send_with_fds(int sock, char byte, std::span<const int> fds) {
    iovec iov{&byte, 1};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    ssize_t n;
    do {
        n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? errno : 0;
}

void send_control(int fd, ControlOp op, std::int32_t value) {
    ControlMessage m{op, value};
    ::send(fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Receives one request: its byte and the descriptors passed with it (close-on-exec).
ssize_t receive_request(int sock, char& byte, std::vector<UniqueFd>& fds) {
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* passed = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (std::size_t i = 0; i < count; ++i) fds.emplace_back(passed[i]);
    }
    return n;
}

// Child ends, and (for a supervisor) the keeper's request to end everything.
UniqueFd signal_fd(bool with_term) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    if (with_term) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGTERM, &dfl, nullptr);
        sigaddset(&set, SIGTERM);
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

// True when SIGTERM was among the signals read.
bool drain_signal_fd(int fd) {
    bool term = false;
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) > 0) {
        if (info.ssi_signo == SIGTERM) term = true;
    }
    return term;
}

// The signals the keeper ignores, found once when it starts (its own list and whatever the
// program ignored when it forked the keeper): the only dispositions a child must reset, as
// executing a program resets every handler but leaves ignored signals ignored.
int ignored_signals[NSIG];
int ignored_count = 0;

void note_ignored_signals() {
    ignored_count = 0;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current = {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            ignored_signals[ignored_count++] = sig;
    }
}

// What the cloned child needs; it shares our memory until it executes the program.
struct ChildStart {
    const SpawnPlan* plan;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<int> sources;  // our descriptors, in the order of plan->fd_targets
    pid_t parent;
    int error = 0;
};

// Runs in the cloned child (shared memory, own descriptor table): system calls only.
int start_child(void* data) {
    auto* s = static_cast<ChildStart*>(data);
    const SpawnPlan& plan = *s->plan;
    if (plan.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) goto fail;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) goto fail;
    if (::getppid() != s->parent) ::_exit(127);
    {
        sigset_t none;
        sigemptyset(&none);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int i = 0; i < ignored_count; ++i) ::sigaction(ignored_signals[i], &dfl, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    // Every source above every target first, so that placing one cannot overwrite another.
    int lifted[kMaxPassedFds];
    for (std::size_t i = 0; i < s->sources.size(); ++i) {
        lifted[i] = ::fcntl(s->sources[i], F_DUPFD_CLOEXEC, 100);
        if (lifted[i] < 0) goto fail;
    }
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    for (std::size_t i = 0; i < s->sources.size(); ++i) {
        if (::dup2(lifted[i], plan.fd_targets[i]) < 0) goto fail;
    }
    if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0) goto fail;
    ::execve(plan.program.c_str(), s->argv.data(), s->envp.data());
fail:
    s->error = errno ? errno : EINVAL;
    ::_exit(127);
}

Result<std::string> read_plan_bytes(int fd) {
    std::string bytes;
    char chunk[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error("read");
        if (n == 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
}

// One supervisor's state: its child, the owner's control socket, and what has happened.
struct Supervision {
    int control = -1;
    UniqueFd signals;
    SpawnPlan plan;
    pid_t pid = -1;
    bool child_running = true;
    bool released = false;  // the owner lets what is left run until the program ends
    bool program_gone = false;

    // Collects every ended child; the owner hears of its own child's end.
    void reap() {
        int status;
        pid_t r;
        while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (r == pid) {
                child_running = false;
                send_control(control, ControlOp::Exited, status);
            }
        }
    }
    void kill_tree() {
        kill_all_descendants([this] { reap(); }, kKillLimit);
    }
};

// The plan passed as the second descriptor, which must name a target for each descriptor after
// it; none (and the owner hears why) when it is not.
std::optional<SpawnPlan> read_plan(int control, const std::vector<UniqueFd>& fds) {
    auto bytes = read_plan_bytes(fds[1].get());
    auto plan = bytes ? decode_plan(*bytes) : Result<SpawnPlan>(bytes.take_error());
    if (!plan || plan->fd_targets.size() != fds.size() - 2) {
        send_control(control, ControlOp::Failed, EINVAL);
        return std::nullopt;
    }
    return std::move(*plan);
}

// Clones the child, which executes the plan's program on the passed descriptors; the owner
// hears that it started, or why not (false then).
bool start_supervised_child(Supervision& s, std::vector<UniqueFd>& fds) {
    ChildStart start;
    start.plan = &s.plan;
    for (auto& a : s.plan.argv) start.argv.push_back(a.data());
    start.argv.push_back(nullptr);
    for (auto& e : s.plan.envp) start.envp.push_back(e.data());
    start.envp.push_back(nullptr);
    for (std::size_t i = 2; i < fds.size(); ++i) start.sources.push_back(fds[i].get());
    start.parent = ::getpid();

    // The child runs on a stack in this frame until it executes its program (we wait until
    // then): no map and unmap (with its flush on every processor) on the way. Supervisors
    // share the keeper's memory, so each has a stack of its own.
    alignas(64) char stack[64 * 1024];
    pid_t pid = ::clone(start_child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int clone_error = errno;
    if (pid < 0 || start.error != 0) {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        send_control(s.control, ControlOp::Failed, pid < 0 ? clone_error : start.error);
        return false;
    }
    // The owner hears first; closing our copies of the child's streams can wait.
    s.pid = pid;
    send_control(s.control, ControlOp::Started, pid);
    for (std::size_t i = 1; i < fds.size(); ++i) fds[i].reset();
    return true;
}

// Serves the owner's requests until it goes away or the program ends.
void follow_owner(Supervision& s) {
    for (;;) {
        pollfd polled[2] = {{s.control, POLLIN, 0}, {s.signals.get(), POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (polled[1].revents) {
            s.program_gone = drain_signal_fd(s.signals.get());
            s.reap();
            if (s.program_gone) return;
        }
        if (polled[0].revents) {
            ControlMessage m;
            ssize_t n = ::recv(s.control, &m, sizeof m, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n != static_cast<ssize_t>(sizeof m)) return;  // the owner is gone
            if (m.op == ControlOp::Kill) s.kill_tree();
            else if (m.op == ControlOp::Signal && s.child_running) ::kill(s.pid, m.value);
            else if (m.op == ControlOp::Release) s.released = true;
        }
    }
}

// Released: what is left runs on until it ends by itself (true then: the supervisor ends) or
// the program ends.
bool wait_while_released(Supervision& s) {
    while (s.released && !s.program_gone) {
        s.reap();
        if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return true;
        pollfd p{s.signals.get(), POLLIN, 0};
        ::poll(&p, 1, -1);
        s.program_gone = drain_signal_fd(s.signals.get());
    }
    return false;
}

// The child may end politely first when asked so, within its grace.
void ask_child_to_end(Supervision& s) {
    if (!s.child_running || s.plan.term_signal <= 0) return;
    ::kill(s.pid, s.plan.term_signal);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.plan.term_grace_ms);
    while (s.child_running && std::chrono::steady_clock::now() < deadline) {
        pollfd p{s.signals.get(), POLLIN, 0};
        ::poll(&p, 1, 10);
        drain_signal_fd(s.signals.get());
        s.reap();
    }
}

// What makes a process a supervisor, done before its start request when it is made ahead
// of need.
UniqueFd become_supervisor() {
    ::prctl(PR_SET_NAME, "pelmora-proc");
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return signal_fd(true);
}

// The supervisor of one child; `fds` are the control socket, the plan and the child's
// descriptors, `signals` what `become_supervisor` gave. Returns once its work is done, with
// everything it took given back (it shares the keeper's memory).
void supervise(std::vector<UniqueFd> fds, UniqueFd signals) {
    Supervision s;
    s.signals = std::move(signals);
    s.control = fds[0].get();
    auto plan = read_plan(s.control, fds);
    if (!plan) return;
    s.plan = std::move(*plan);
    if (!start_supervised_child(s, fds)) return;
    follow_owner(s);
    ::shutdown(s.control, SHUT_RDWR);
    if (wait_while_released(s)) return;
    ask_child_to_end(s);
    s.kill_tree();
}

// A supervisor made ahead of need: it waits on its control socket for the start request
// (the plan and the child's descriptors), then supervises as one made on demand. It ends
// when the program closes the socket without asking.
void supervise_when_asked(UniqueFd control) {
    UniqueFd signals = become_supervisor();
    std::vector<UniqueFd> fds;
    fds.push_back(std::move(control));
    char op = 0;
    ssize_t n = receive_request(fds[0].get(), op, fds);
    if (n <= 0 || op != kStartRequest || fds.size() < 3) return;
    supervise(std::move(fds), std::move(signals));
}

// One supervisor as the keeper sees it. A supervisor is a process of its own (its own pid,
// descriptor table and signal handlers, and the subreaper of its own tree) that shares the
// keeper's memory: making one copies no page of the keeper, where a fork for each start cost
// as much as starting the child itself. A keeper thread makes it as vfork does and stays
// parked until it ends, so the supervisor uses that thread's thread-local state (errno, the
// allocator's caches) while nothing else does. Of the keeper's memory a supervisor touches
// only this record (`fds` and `pid`, which the keeper's thread leaves alone) and the heap,
// where it gives back all it takes.
struct SupervisorTask {
    std::vector<int> fds;             // as received; the first is the control socket
    bool ready = false;               // made ahead of need: the start request comes on the control socket
    int notify = -1;                  // the keeper's eventfd: descriptors copied, or the task is over
    pid_t pid = 0;                    // written by the system as the supervisor is made
    std::atomic<bool> copied{false};  // the task's thread holds its own copies of `fds`
    std::atomic<bool> done{false};    // the supervisor ended (or was never made)
    bool closed = false;              // the keeper closed its copies (keeper thread only)
    std::thread thread;
};

void notify_keeper(int notify) {
    std::uint64_t one = 1;
    while (::write(notify, &one, sizeof one) < 0 && errno == EINTR) {}
}

// The supervisor, on the descriptor table it shares with its keeper thread (its own
// descriptors only).
int supervisor_main(void* data) {
    auto* task = static_cast<SupervisorTask*>(data);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<UniqueFd> fds;
    for (int fd : task->fds) fds.emplace_back(fd);
    if (task->ready) {
        supervise_when_asked(std::move(fds[0]));
    } else {
        UniqueFd signals = become_supervisor();
        supervise(std::move(fds), std::move(signals));
    }
    return 0;
}

// Runs on the task's keeper thread. The thread takes a descriptor table of its own holding
// only the task's descriptors (so nothing of the keeper's, its socket above all, outlives the
// keeper in a supervisor, and no start's streams stay open in another), lets the keeper close
// its copies, makes the supervisor on that table and waits, parked, until it ends.
void run_supervisor_task(SupervisorTask& task) {
    int error = ::unshare(CLONE_FILES) == 0 ? 0 : errno;
    if (error == 0) {
        std::vector<int> keep = task.fds;
        keep.push_back(task.notify);
        std::sort(keep.begin(), keep.end());
        unsigned from = 3;
        for (int fd : keep) {
            if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0u);
            from = std::max(from, static_cast<unsigned>(fd) + 1);
        }
        ::syscall(SYS_close_range, from, ~0u, 0u);
        task.copied.store(true);
        notify_keeper(task.notify);
        // The supervisor's stack, in this frame, which stays put while it runs.
        alignas(64) char stack[512 * 1024];
        pid_t pid = ::clone(supervisor_main, stack + sizeof stack,
                            CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PARENT_SETTID | SIGCHLD, &task, &task.pid);
        if (pid < 0) error = errno;
    }
    // On failure a program waiting on the control socket hears why; one made ahead of need
    // finds its socket closed and starts the next child the usual way.
    if (error != 0 && !task.ready) send_control(task.fds[0], ControlOp::Failed, error);
    task.done.store(true);
    notify_keeper(task.notify);
}

// The keeper's supervisors, on its own thread: made, their descriptors closed once copied,
// their threads joined once they end.
class SupervisorTasks {
public:
    explicit SupervisorTasks(int notify) : notify_(notify) {}

    // Takes the received descriptors; on failure they are closed and the owner (when one
    // waits) hears why.
    void start(std::vector<UniqueFd> fds, bool ready) {
        auto task = std::make_unique<SupervisorTask>();
        for (auto& fd : fds) task->fds.push_back(fd.release());
        task->ready = ready;
        task->notify = notify_;
        SupervisorTask* raw = task.get();
        try {
            task->thread = std::thread([raw] { run_supervisor_task(*raw); });
        } catch (const std::system_error& e) {
            if (!ready) send_control(raw->fds[0], ControlOp::Failed, e.code().value());
            for (int fd : raw->fds) ::close(fd);
            return;
        }
        tasks_.push_back(std::move(task));
    }

    // After a notice: closes the copies the supervisors have taken and forgets those that ended.
    void tidy() {
        std::erase_if(tasks_, [](std::unique_ptr<SupervisorTask>& task) {
            // `done` is read once: a task that ended between two looks (a start that failed
            // at once, a child that ended at once) would be forgotten with its copies open.
            bool done = task->done.load();
            if (!task->closed && (done || task->copied.load())) {
                for (int fd : task->fds) ::close(fd);
                task->closed = true;
            }
            if (!done) return false;
            task->thread.join();
            return true;
        });
    }

    // The supervisors still running.
    std::vector<pid_t> running() const {
        std::vector<pid_t> pids;
        for (const auto& task : tasks_) {
            pid_t pid = std::atomic_ref<pid_t>(task->pid).load();
            if (pid > 0 && !task->done.load()) pids.push_back(pid);
        }
        return pids;
    }

private:
    int notify_;
    std::vector<std::unique_ptr<SupervisorTask>> tasks_;
};

// Runs the keeper's loop on `sock` (also in a spare forked by a keeper). Never returns.
[[noreturn]] void keeper_main(int sock) {
    ::setsid();  // the terminal's signals are not the keeper's business
    ::prctl(PR_SET_NAME, "pelmora-keeper");
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
        ::sigaction(sig, &ignore, nullptr);
    note_ignored_signals();
    // Nothing of the program's stays open here: its streams (pipes someone waits on) and
    // every other descriptor.
    int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    int kept = ::fcntl(sock, F_DUPFD_CLOEXEC, 3);
    if (kept != 3) {
        ::dup2(kept, 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    sock = 3;
    UniqueFd signals = signal_fd(false);
    // Without its notices the keeper could not close its copies of the children's streams:
    // it ends, and the program turns to the spare.
    UniqueFd notices(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!notices) ::_exit(1);
    SupervisorTasks supervisors(notices.get());

    auto reap = [&] {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
    };
    for (;;) {
        pollfd polled[3] = {{sock, POLLIN, 0}, {signals.get(), POLLIN, 0}, {notices.get(), POLLIN, 0}};
        if (::poll(polled, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (polled[1].revents) {
            drain_signal_fd(signals.get());
            reap();
        }
        if (polled[2].revents) {
            std::uint64_t count;
            while (::read(notices.get(), &count, sizeof count) > 0) {}
            supervisors.tidy();
        }
        if (!polled[0].revents) continue;
        std::vector<UniqueFd> fds;
        char op = 0;
        ssize_t n = receive_request(sock, op, fds);
        if (n <= 0) break;  // the program is gone
        if (op == kSpareRequest && fds.size() == 1) {
            // A spare keeper for the program: a copy of this small process, idle until the
            // program finds this one gone. Its own loop starts afresh on the passed socket.
            pid_t pid = ::fork();
            if (pid == 0) keeper_main(fds[0].release());
            continue;  // on failure the program sees the spare's socket closed
        }
        bool ready = op == kReadyRequest && fds.size() == 1;
        if (!ready && fds.size() < 2) continue;
        supervisors.start(std::move(fds), ready);
    }
    // Every supervisor ends its tree (those still owned see their owner gone as well); after
    // a moment whatever is left goes too.
    reap();
    for (pid_t pid : supervisors.running()) ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kSupervisorGrace;
    while (std::chrono::steady_clock::now() < deadline) {
        reap();
        if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) ::_exit(0);
        pollfd p{signals.get(), POLLIN, 0};
        ::poll(&p, 1, 10);
        drain_signal_fd(signals.get());
    }
    kill_all_descendants(reap, kKillLimit);
    ::_exit(0);
}

// The program's side: the keeper in use, a spare to take its place, and why none is left.
struct Keepers {
    UniqueFd active;
    pid_t active_pid = -1;  // the first keeper is our own child, reaped once gone
    UniqueFd spare;
    UniqueFd ready;  // the control socket of a supervisor made ahead of the next start
    bool started = false;
    bool none_left = false;
};

Keepers keepers;

// True once the other end of a keeper socket is gone (a keeper never writes to it).
bool peer_gone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Asks the active keeper to fork a spare; none when it could not be asked.
void request_spare_locked() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    UniqueFd ours(sv[0]), theirs(sv[1]);
    int fd = theirs.get();
    if (send_with_fds(keepers.active.get(), kSpareRequest, std::span(&fd, 1)) == 0) keepers.spare = std::move(ours);
}

// Asks the active keeper to make a supervisor for the next start, which then costs no wait
// for the keeper; none when it could not be asked.
void request_ready_locked() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    UniqueFd ours(sv[0]), theirs(sv[1]);
    int fd = theirs.get();
    if (send_with_fds(keepers.active.get(), kReadyRequest, std::span(&fd, 1)) == 0) keepers.ready = std::move(ours);
}

void start_locked() {
    if (keepers.started) return;
    keepers.started = true;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return;
    }
    if (pid == 0) {
        ::close(sv[0]);
        keeper_main(sv[1]);
    }
    ::close(sv[1]);
    keepers.active.reset(sv[0]);
    keepers.active_pid = pid;
    request_spare_locked();
    request_ready_locked();
}

// The active keeper is gone: the spare takes its place and a new spare is asked of it. One
// fork of a small process, never of this program, which may have many threads by now.
bool replace_keeper_locked() {
    keepers.active.reset();
    if (keepers.active_pid > 0) {
        ::waitpid(keepers.active_pid, nullptr, WNOHANG);
        keepers.active_pid = -1;
    }
    if (!keepers.spare || peer_gone(keepers.spare.get())) {
        keepers.spare.reset();
        keepers.none_left = true;
        return false;
    }
    keepers.active = std::move(keepers.spare);
    request_spare_locked();
    return true;
}

Error no_keeper_error() { return make_error(kNoKeeperText); }

// A spare that died meanwhile is replaced now, while the keeper in use can do it.
void renew_spare_locked() {
    if (!keepers.spare || peer_gone(keepers.spare.get())) {
        keepers.spare.reset();
        request_spare_locked();
    }
}

}  // namespace

void start_process_keeper() {
    std::lock_guard guard(keeper_lock);
    start_locked();
}

Result<void> send_to_keeper(std::span<const int> fds) {
    std::lock_guard guard(keeper_lock);
    start_locked();
    if (keepers.none_left) return no_keeper_error();
    if (!keepers.active) return make_error(os_error_text(EAGAIN));
    renew_spare_locked();
    for (;;) {
        int err = send_with_fds(keepers.active.get(), kStartRequest, fds);
        if (err == 0) return {};
        bool gone = err == EPIPE || err == ECONNRESET || err == ECONNREFUSED || err == ENOTCONN;
        if (!gone) return make_error(os_error_text(err));
        if (!replace_keeper_locked()) return no_keeper_error();
    }
}

UniqueFd take_ready_supervisor() {
    std::lock_guard guard(keeper_lock);
    start_locked();
    // Only while the keeper lives: without one, starts say so, as they always have.
    if (keepers.none_left || !keepers.active || peer_gone(keepers.active.get())) {
        keepers.ready.reset();
        return {};
    }
    renew_spare_locked();
    return std::move(keepers.ready);
}

void prepare_ready_supervisor() {
    std::lock_guard guard(keeper_lock);
    if (keepers.ready || keepers.none_left || !keepers.active) return;
    request_ready_locked();
}

bool hand_to_supervisor(int control, std::span<const int> fds) {
    return send_with_fds(control, kStartRequest, fds) == 0;
}

bool replace_keeper_if_gone() {
    std::lock_guard guard(keeper_lock);
    if (keepers.none_left || !keepers.active) return false;
    if (!peer_gone(keepers.active.get())) return false;
    return replace_keeper_locked();
}

}  // namespace pelmora
