// The MCP servers published on npm, started exactly as a user's configuration would start
// them, spoken to over the line protocol.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mcp/mcp.h"
#include "proc/child_watch.h"
#include "support/recording_sink.h"

namespace pelmora {
namespace {

using testing::RecordingSink;
namespace fs = std::filesystem;

// The npm packages are looked up one folder above the source tree; SetUp skips every test when the
// scoped package folder is missing there.
const fs::path kModules = fs::path(PELMORA_SOURCE_DIR) / ".." / "node_modules";

class RealServer : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        if (!fs::exists(kModules / "@modelcontextprotocol")) GTEST_SKIP() << "npm packages not installed";
        // The marker tags each server this fixture starts, so TearDown can check that no tagged
        // process outlives the test.
        marker_ = testing::unique_marker();
    }
    void TearDown() override {
        // Servers are killed before the check, so a test that failed midway still ends its
        // processes before the leftover count is taken.
        kill_all_mcp(state_);
        EXPECT_EQ(testing::wait_for_no_marked_processes(marker_), 0) << "a server process was left running";
    }

    void start(McpStartRequest request) {
        // The marker is split at its first '=' into an environment name and value: for a marker
        // "K=V", the server gets K set to V.
        auto eq = marker_.find('=');
        request.env.emplace(marker_.substr(0, eq), marker_.substr(eq + 1));
        auto started = mcp_start(state_, sink_, request);
        ASSERT_TRUE(started.ok()) << started.message();
    }

    // Sends one request and returns the response with the same JSON-RPC id.
    Json call(const std::string& server, const std::string& method, Json params) {
        // Ids start at 1 and grow with each call, so a response is told apart from earlier answers
        // of the same server.
        int id = ++next_id_;
        Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
        auto sent = mcp_send(state_, server, request.dump());
        EXPECT_TRUE(sent.ok()) << sent.message();
        Json response;
        // The predicate rescans every recorded event on each wake, so an answer recorded before
        // the wait began is still found.
        bool found = sink_.wait_until(
            [&](const auto& events) {
                for (auto& e : events) {
                    // This id is the server's name in the sink, not the JSON-RPC id.
                    if (e.name != "mcp-line" || e.payload["id"] != server) continue;
                    // Parsing without exceptions turns a non-JSON line into a discarded value, and
                    // value("id", -1) skips notifications, so neither stops the scan.
                    Json msg = Json::parse(e.payload["line"].template get<std::string>(), nullptr, false);
                    if (msg.is_object() && msg.value("id", -1) == id) {
                        response = msg;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
        // On a timeout the returned Json stays null, and the caller's assertions report the gap.
        EXPECT_TRUE(found) << method << " got no answer";
        return response;
    }

    void initialize(const std::string& server) {
        Json init = call(server, "initialize",
                         {{"protocolVersion", "2025-06-18"},
                          {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "pelmora-test"}, {"version", "0"}}}});
        ASSERT_TRUE(init.contains("result")) << init.dump();
        // The initialized notification carries no id and gets no answer, so it goes straight
        // through mcp_send rather than call().
        ASSERT_TRUE(mcp_send(state_, server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").ok());
    }

    std::vector<std::string> tool_names(const std::string& server) {
        std::vector<std::string> names;
        Json listed = call(server, "tools/list", Json::object());
        for (auto& tool : listed["result"]["tools"]) names.push_back(tool["name"]);
        return names;
    }

    std::string marker_;
    McpState state_;
    // The sink outlives the fixture, which is why responses are matched by both server name and
    // request id.
    RecordingSink& sink_ = testing::lasting_sink();
    int next_id_ = 0;
};

TEST_F(RealServer, EverythingServerEchoes) {
    start({.id = "everything#1", .command = (kModules / ".bin" / "mcp-server-everything").string(), .args = {"stdio"}});
    initialize("everything#1");
    auto names = tool_names("everything#1");
    EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
    // The accented message checks that non-ASCII text survives the round trip through the line
    // protocol.
    Json echoed = call("everything#1", "tools/call", {{"name", "echo"}, {"arguments", {{"message", "ciao è"}}}});
    EXPECT_NE(echoed["result"]["content"][0]["text"].get<std::string>().find("ciao è"), std::string::npos)
        << echoed.dump();
    mcp_stop(state_, "everything#1");
    EXPECT_TRUE(sink_.wait_for_event("mcp-exit", "everything#1"));
}

// Started through `node` found on the PATH, with a folder argument that holds a blank.
TEST_F(RealServer, FilesystemServerListsAFolder) {
    // The folder name holds blanks and the process id, so the path argument must reach node as a
    // single argument.
    fs::path dir = fs::temp_directory_path() / ("mcp fs " + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "nota.txt") << "ciao\n";
    // A bare "node" command has to be resolved through PATH, as a user's configuration would write
    // it.
    start({.id = "fs#1",
           .command = "node",
           .args = {(kModules / "@modelcontextprotocol" / "server-filesystem" / "dist" / "index.js").string(),
                    dir.string()}});
    initialize("fs#1");
    auto names = tool_names("fs#1");
    EXPECT_NE(std::find(names.begin(), names.end(), "list_directory"), names.end());
    Json listed = call("fs#1", "tools/call", {{"name", "list_directory"}, {"arguments", {{"path", dir.string()}}}});
    EXPECT_NE(listed.dump().find("nota.txt"), std::string::npos) << listed.dump();
    mcp_stop(state_, "fs#1");
    EXPECT_TRUE(sink_.wait_for_event("mcp-exit", "fs#1"));
    // The folder is removed only after the server has exited.
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pelmora
