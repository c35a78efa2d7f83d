#include "platform/keep_awake_logind.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/private_bus.h"

namespace pelmora {
namespace {

constexpr const char* kLogindXml = R"XML(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg name="what" type="s" direction="in"/><arg name="who" type="s" direction="in"/>
      <arg name="why" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
      <arg name="fd" type="h" direction="out"/>
    </method>
  </interface>
</node>)XML";

// logind as far as keep-awake uses it: each Inhibit hands out the read end of a pipe; the lock
// is held while that end is open somewhere.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address)
        : service_(address, "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                   [this](const std::string&, GVariant* params, GDBusMethodInvocation* invocation) {
                       inhibit(params, invocation);
                   }) {}
    ~FakeLogind() {
        for (int fd : write_ends_) ::close(fd);
    }

    int calls() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(requests_.size());
    }
    std::vector<std::string> last_request() {
        std::lock_guard lock(mutex_);
        return requests_.back();
    }
    // Locks whose descriptor the client still holds.
    int held() {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (int fd : write_ends_) {
            pollfd p{.fd = fd, .events = POLLOUT};
            ::poll(&p, 1, 0);
            n += !(p.revents & POLLERR);
        }
        return n;
    }

private:
    void inhibit(GVariant* params, GDBusMethodInvocation* invocation) {
        const char *what, *who, *why, *mode;
        g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({what, who, why, mode});
            write_ends_.push_back(fds[1]);
        }
        GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[0], 1);  // takes the read end
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
        g_object_unref(list);
    }

    std::mutex mutex_;
    std::vector<std::vector<std::string>> requests_;
    std::vector<int> write_ends_;
    testing::FakeService service_;
};

class KeepAwakeTest : public ::testing::Test {
protected:
    testing::PrivateBus bus_;
};

// On takes one sleep lock and holds it; a second "on" changes nothing; off releases it; on
// again takes a new one; destruction releases.
TEST_F(KeepAwakeTest, HoldsOneSleepLockWhileOn) {
    FakeLogind logind(bus_.address());
    {
        KeepAwake keep_awake([address = bus_.address()] { return logind_inhibit_sleep(address); });
        keep_awake.set(true);
        ASSERT_TRUE(testing::eventually([&] { return logind.held() == 1; }));
        EXPECT_EQ(logind.last_request()[0], "sleep");
        EXPECT_EQ(logind.last_request()[1], "Pelmora");
        EXPECT_EQ(logind.last_request()[3], "block");
        keep_awake.set(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(logind.calls(), 1);

        keep_awake.set(false);
        EXPECT_FALSE(keep_awake.on());
        ASSERT_TRUE(testing::eventually([&] { return logind.held() == 0; }));
        keep_awake.set(true);
        ASSERT_TRUE(testing::eventually([&] { return logind.held() == 1 && logind.calls() == 2; }));
    }
    EXPECT_TRUE(testing::eventually([&] { return logind.held() == 0; }));
}

// No bus, or no logind on it: switching works and nothing is held or reported.
TEST_F(KeepAwakeTest, IsANoOpWithoutLogind) {
    for (std::string address : {std::string("unix:path=/nonexistent/bus"), bus_.address()}) {
        EXPECT_FALSE(logind_inhibit_sleep(address).valid()) << address;
        // The holder thread may still run after this scope: it gets its own copy.
        KeepAwake keep_awake([address] { return logind_inhibit_sleep(address); });
        keep_awake.set(true);
        EXPECT_TRUE(keep_awake.on());
        keep_awake.set(false);
        EXPECT_FALSE(keep_awake.on());
    }
}

}  // namespace
}  // namespace pelmora
