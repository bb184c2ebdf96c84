// Pairing with the real agent and a state folder of the test's own: the flow
// from the ask to a protected route, the origin and Host it is bound to, the
// bounds on asking, the file kept across restarts and shared by two agents,
// and damaged files moved aside.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "agent_process.hpp"
#include "state_folder.hpp"
#include "raw_http.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Plays a web page that pairs with the running agent over raw HTTP. The flow is ask, which posts a
// name and takes the id from the reply and the code from standard output, then a confirm that
// trades both for a token, then requests that carry the token together with its origin. The helper
// pair does the first two steps in one go, and protectedStatus tells whether a token is accepted.
// Agents given the same StateFolder share one pairings file, which the restart and two-agent tests
// build on. Asks are limited in time, so the pauses between them are part of the tests.
const std::string kOrigin = "https://quorvik.app";

using qvtest::underWine;

using qvtest::StateFolder;

// An agent on a port the test chooses, so that a restart can take it again.
struct Agent {
  std::unique_ptr<qvtest::AgentProcess> process;
  int port = 0;
  // The Host that pairing requests must carry: the address with this agent's own port. The refusal
  // test shows that localhost or another port gets 403.
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// Port 0 leaves the choice to startAgent. A given port is passed on the command line together with
// kToken, so the tests can use the same printed token either way.
Agent startOn(const StateFolder& state, int port = 0, std::vector<std::string> args = {}) {
  if (port == 0) {
    auto running = qvtest::startAgent(state.env(), args);
    return {std::move(running.process), running.port};
  }
  std::vector<std::string> all = {"-port", std::to_string(port), "-token", qvtest::kToken};
  all.insert(all.end(), args.begin(), args.end());
  Agent agent{std::make_unique<qvtest::AgentProcess>(all, state.env()), port};
  EXPECT_TRUE(agent.process->waitForOut("Ready.")) << agent.process->err();
  // After "Ready." the port is tried until a connection is accepted, up to 500 times with 10 ms
  // between, so the first request does not meet a closed port.
  for (int i = 0; i < 500 && !qvtest::Connection(port).connected(); ++i) std::this_thread::sleep_for(10ms);
  return agent;
}

struct Call {
  // The origin defaults to the site's, so a request without one must pass an empty string. The
  // arguments are positional: to set the host, the origin and the token have to be written out
  // too.
  Call(std::string method, std::string path, std::string body = "", std::string origin = kOrigin,
       std::string token = "", std::string host = "")
      : method(std::move(method)), path(std::move(path)), body(std::move(body)), origin(std::move(origin)),
        token(std::move(token)), host(std::move(host)) {}
  std::string method, path, body, origin, token;
  std::string host;  // the agent's own when empty
};

// Empty origin and token leave their headers out, while Content-Length is sent even for an empty
// body. A missing reply is recorded as a failure and gives a default Reply, so the caller goes on.
qvtest::Reply call(const Agent& agent, const Call& c) {
  std::string request = c.method + " " + c.path + " HTTP/1.1\r\nHost: " + (c.host.empty() ? agent.host() : c.host) + "\r\n";
  if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
  if (!c.token.empty()) request += "X-QV-Token: " + c.token + "\r\n";
  request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
  auto reply = qvtest::exchange(agent.port, request);
  EXPECT_TRUE(reply) << c.path;
  return reply.value_or(qvtest::Reply{});
}

// Takes the first string member of that name: {"pairing":"ab12"} gives ab12 for "pairing". Numbers
// and missing members give an empty string, and escapes in the value are not decoded.
std::string member(const std::string& json, const std::string& name) {
  std::smatch m;
  std::regex re("\"" + name + "\":\"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : "";
}

// The id of the listed pairing of that name.
std::string idOf(const std::string& listed, const std::string& name) {
  std::smatch m;
  // Relies on the agent listing id, lastUsed and name side by side in this order. That keeps the
  // match within one entry, so the id of one pairing cannot be joined to the name of another.
  std::regex re("\"id\":\"([0-9a-f]+)\",\"lastUsed\":[0-9]+,\"name\":\"" + name + "\"");
  return std::regex_search(listed, m, re) ? m[1].str() : "";
}

// Asks, reads the code from the console line and gives it back with the id.
struct Asked {
  // The code keeps the blank of the console line, as in "123 456"; the agent accepts it in that
  // form.
  std::string id, code;
};
Asked ask(const Agent& agent, const std::string& origin, const std::string& name) {
  auto reply = call(agent, {"POST", "/api/pair", "{\"name\":\"" + name + "\"}", origin});
  EXPECT_EQ(reply.status, 202) << reply.body;
  std::string id = member(reply.body, "pairing");
  std::string shown = "Pairing request from " + origin + " (\"" + name + "\"): code ";
  EXPECT_TRUE(agent.process->waitForOut(shown)) << agent.process->out();
  std::string out = agent.process->out();
  // The last match is the newest ask, should the same origin and name have asked before.
  std::size_t at = out.rfind(shown);
  std::string code = at == std::string::npos ? "" : out.substr(at + shown.size(), 7);
  return {id, code};
}

// The whole flow; the asks are spaced as the console's bound asks.
std::string pair(const Agent& agent, const std::string& origin, const std::string& name = "test page") {
  Asked asked = ask(agent, origin, name);
  auto confirmed = call(agent, {"POST", "/api/pair/confirm",
                                "{\"pairing\":\"" + asked.id + "\",\"code\":\"" + asked.code + "\"}", origin});
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  // A little more than the one second the console keeps between two lines, so the next ask on this
  // agent is not refused with 429. One origin has to wait longer between its own asks, so tests
  // that pair repeatedly on one agent use different origins.
  std::this_thread::sleep_for(1100ms);
  return member(confirmed.body, "token");
}

// A protected route past the token check: the proxy refuses an array body
// for itself (400), a refused caller gets 401.
int protectedStatus(const Agent& agent, const std::string& token, const std::string& origin) {
  return call(agent, {"POST", "/api/proxy", "[]", origin, token}).status;
}

TEST(Pairing, ConfirmedCodeGivesATokenBoundToItsOrigin) {
  StateFolder state;
  auto agent = startOn(state);
  // Its length is used below to cut the banner off, leaving the pairing line alone.
  std::string bannerOnly = agent.process->out();
  EXPECT_FALSE(fs::exists(state.folder())) << "nothing is written before a pairing is confirmed";

  auto asked = call(agent, {"POST", "/api/pair", "{\"name\":\"Chrome on the work laptop\"}"});
  ASSERT_EQ(asked.status, 202) << asked.body;
  EXPECT_EQ(*asked.header("Access-Control-Allow-Origin"), kOrigin);
  std::string id = member(asked.body, "pairing");
  // The whole body is matched, so an added member would fail too. The 120000 ms are the two
  // minutes named on the console.
  EXPECT_TRUE(std::regex_match(asked.body, std::regex("\\{\"expiresInMs\":120000,\"pairing\":\"[0-9a-f]{32}\"\\}\n")))
      << asked.body;
  ASSERT_TRUE(agent.process->waitForOut("valid for 2 minutes\n"));
  std::string line = agent.process->out().substr(bannerOnly.size());
  // The matches point into line, so line must stay as it is for as long as m is read, which is
  // down to the confirm with the blank.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("Pairing request from https://quorvik\\.app \\(\"Chrome on the work "
                                                   "laptop\"\\): code ([0-9]{3}) ([0-9]{3}), valid for 2 minutes\n")))
      << line;
  std::string code = m[1].str() + m[2].str();
  // A wrong code has to differ from the real one, even when that happens to be 000000.
  std::string wrong = code == "000000" ? "000001" : "000000";

  auto confirm = [&](const std::string& typed, const std::string& origin = kOrigin) {
    return call(agent, {"POST", "/api/pair/confirm", "{\"pairing\":\"" + id + "\",\"code\":\"" + typed + "\"}", origin});
  };
  // The first of five tries, so four are left.
  auto miss = confirm(wrong);
  EXPECT_EQ(miss.status, 403);
  EXPECT_EQ(miss.body, "{\"error\":\"Wrong code\",\"triesLeft\":4}\n");
  EXPECT_EQ(confirm(code, "http://localhost:3000").status, 403) << "another origin cannot confirm";
  // Typed as shown, with the blank: one miss before it does not spoil the right code.
  auto confirmed = confirm(m[1].str() + " " + m[2].str());
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  std::string token = member(confirmed.body, "token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << confirmed.body;
  EXPECT_EQ(member(confirmed.body, "id"), id);
  EXPECT_EQ(member(confirmed.body, "origin"), kOrigin);
  EXPECT_EQ(confirm(code).status, 410) << "a code confirms once";

  // The same token gives 400 with its own origin and 401 with the www origin or none. The www
  // origin is on the allow-list, so it is the token's binding that refuses it.
  EXPECT_EQ(protectedStatus(agent, token, kOrigin), 400);
  EXPECT_EQ(protectedStatus(agent, token, "https://www.quorvik.app"), 401);
  EXPECT_EQ(protectedStatus(agent, token, ""), 401);
  EXPECT_EQ(protectedStatus(agent, qvtest::kToken, ""), 400) << "the printed token works as before";
  EXPECT_TRUE(agent.process->waitForErr("a pairing of another origin")) << agent.process->err();
  EXPECT_EQ(agent.process->err().find(token), std::string::npos) << "the token is never logged";

  // The file keeps the token's hash, never the token, for the user alone.
  std::string file = state.fileText();
  EXPECT_EQ(file.find(token), std::string::npos) << file;
  EXPECT_NE(file.find("\"tokenSha256\":\""), std::string::npos) << file;
  EXPECT_NE(file.find(kOrigin), std::string::npos) << file;
  if (!underWine()) {
    struct stat folder {}, entry {};
    ASSERT_EQ(::stat(state.folder().c_str(), &folder), 0);
    ASSERT_EQ(::stat(state.file().c_str(), &entry), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 for the folder and 0600
    // for the file shut out group and others.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(entry.st_mode & 0777, 0600u);
  }
}

TEST(Pairing, FiveWrongCodesVoidThePendingPairing) {
  StateFolder state;
  auto agent = startOn(state);
  Asked asked = ask(agent, kOrigin, "page");
  // The code still holds its blank here, so it is compared with "000 000", while the wrong code is
  // sent as bare digits.
  std::string wrong = asked.code == "000 000" ? "000001" : "000000";
  // Five misses, counting down from 4 to 0. The fifth still answers 403 with no tries left; it is
  // the next confirm that finds the pairing gone.
  for (int left = 4; left >= 0; --left) {
    auto r = call(agent, {"POST", "/api/pair/confirm", "{\"pairing\":\"" + asked.id + "\",\"code\":\"" + wrong + "\"}"});
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"Wrong code\",\"triesLeft\":" + std::to_string(left) + "}\n");
  }
  // Even the right code gets 410 now, so guessing cannot go on under the same id.
  auto late = call(agent, {"POST", "/api/pair/confirm", "{\"pairing\":\"" + asked.id + "\",\"code\":\"" + asked.code + "\"}"});
  EXPECT_EQ(late.status, 410) << late.body;
}

// Guards what may ask: the origin list, the agent's own Host (a rebinding
// page names its own), and a body with a showable name. None is shown.
TEST(Pairing, RefusesAsksThatMayNotPair) {
  StateFolder state;
  auto agent = startOn(state);
  std::string port = std::to_string(agent.port);
  struct Case {
    const char* what;
    Call call;
    int status;
  };
  // Refusals by origin or Host give 403, a body that cannot be used 400 and a wrong method 405. In
  // the Host cases the origin and body are good, so the Host alone decides.
  const std::vector<Case> cases = {
      {"no Origin", {"POST", "/api/pair", "{\"name\":\"x\"}", ""}, 403},
      {"an origin not allowed", {"POST", "/api/pair", "{\"name\":\"x\"}", "https://evil.example"}, 403},
      {"a rebinding page's Host", {"POST", "/api/pair", "{\"name\":\"x\"}", kOrigin, "", "evil.example:" + port}, 403},
      {"localhost as Host", {"POST", "/api/pair", "{\"name\":\"x\"}", kOrigin, "", "localhost:" + port}, 403},
      {"another port in Host", {"POST", "/api/pair", "{\"name\":\"x\"}", kOrigin, "", "127.0.0.1:1"}, 403},
      {"no name", {"POST", "/api/pair", "{}"}, 400},
      {"not JSON", {"POST", "/api/pair", "name=x"}, 400},
      {"a name of 101 characters", {"POST", "/api/pair", "{\"name\":\"" + std::string(101, 'n') + "\"}"}, 400},
      {"a name with a line break", {"POST", "/api/pair", "{\"name\":\"a\\nPairing request from\"}"}, 400},
      {"a name with an escape", {"POST", "/api/pair", "{\"name\":\"\\u001b[2J\"}"}, 400},
      {"a name with a direction override", {"POST", "/api/pair", "{\"name\":\"\\u202e\"}"}, 400},
      {"GET", {"GET", "/api/pair", ""}, 405},
      {"confirm from a rebinding page", {"POST", "/api/pair/confirm", "{\"pairing\":\"a\",\"code\":\"1\"}", kOrigin, "",
                                         "evil.example:" + port}, 403},
  };
  // Marks where the console stood before the refused asks, so that anything they print shows up in
  // the count below.
  std::string before = agent.process->out();
  for (const auto& c : cases) {
    auto r = call(agent, c.call);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json") << c.what;
  }
  // A name of 100 characters (not bytes) is taken.
  std::string hundred;
  // One character of two bytes, so the name is 100 characters and 200 bytes long; a bound that
  // counted bytes would refuse it. The 202 also shows that the refused asks just before did not
  // use up this origin's turn.
  for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";
  EXPECT_EQ(call(agent, {"POST", "/api/pair", "{\"name\":\"" + hundred + "\"}"}).status, 202);
  ASSERT_TRUE(agent.process->waitForOut("valid for 2 minutes"));
  std::string shown = agent.process->out().substr(before.size());
  // One line for the one ask that was taken: none of the refused names reached the console.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
  // The preflight stays the wrapper's.
  auto preflight = call(agent, {"OPTIONS", "/api/pair", ""});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(*preflight.header("Access-Control-Allow-Private-Network"), "true");
}

TEST(Pairing, BoundsAsksPerOriginAndOnTheConsole) {
  StateFolder state;
  auto agent = startOn(state);
  Asked first = ask(agent, kOrigin, "first");
  // Another origin within the second: the console shows one line a second.
  auto soon = call(agent, {"POST", "/api/pair", "{\"name\":\"x\"}", "http://localhost:3000"});
  EXPECT_EQ(soon.status, 429) << soon.body;
  EXPECT_EQ(soon.header("Retry-After").value_or(""), "1");
  // The same origin again within two seconds.
  std::this_thread::sleep_for(1100ms);
  // About 1.1 seconds after the first ask: the console's second is over, but the origin's two
  // seconds are not. The 0.9 seconds left are given as a whole second.
  auto again = call(agent, {"POST", "/api/pair", "{\"name\":\"x\"}"});
  EXPECT_EQ(again.status, 429) << again.body;
  EXPECT_EQ(again.header("Retry-After").value_or(""), "1");
  // Past them, a new ask replaces the first and voids its code.
  std::this_thread::sleep_for(1000ms);
  // Now about 2.1 seconds after the first ask, past both bounds.
  Asked second = ask(agent, kOrigin, "second");
  // The first code is right and still within its two minutes, so the 410 comes from the second ask
  // having taken its place.
  auto old = call(agent, {"POST", "/api/pair/confirm", "{\"pairing\":\"" + first.id + "\",\"code\":\"" + first.code + "\"}"});
  EXPECT_EQ(old.status, 410) << old.body;
  auto current =
      call(agent, {"POST", "/api/pair/confirm", "{\"pairing\":\"" + second.id + "\",\"code\":\"" + second.code + "\"}"});
  EXPECT_EQ(current.status, 200) << current.body;
}

TEST(Pairing, KeptAcrossRestartsOnTheSameAndAnotherPort) {
  StateFolder state;
  // Declared outside the block, whose end destroys the first agent; the token and port outlive it
  // for the restarts.
  std::string token;
  int port = 0;
  {
    auto agent = startOn(state);
    port = agent.port;
    token = pair(agent, kOrigin, "kept");
  }
  // First the port just given up, then a different one. The token is accepted on both, so it is
  // tied to the page's origin and not to the agent's port.
  for (int next : {port, qvtest::freePort()}) {
    auto agent = startOn(state, next);
    EXPECT_EQ(protectedStatus(agent, token, kOrigin), 400) << "port " << next;
    auto listed = call(agent, {"GET", "/api/pairings", "", kOrigin, token});
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find("\"name\":\"kept\""), std::string::npos) << listed.body;
    // The bare word is searched for, so this catches the tokenSha256 member of the file as well as
    // a token itself.
    EXPECT_EQ(listed.body.find("token"), std::string::npos) << "no hash is listed: " << listed.body;
  }
}

TEST(Pairing, ListsAndForgetsOnlyWhatTheCallerMay) {
  StateFolder state;
  auto agent = startOn(state);
  std::string site = pair(agent, kOrigin, "site");
  std::string local = pair(agent, "http://localhost:3000", "local");
  // Returns the names, not the ids, of the pairings listed for this caller, in the order of the
  // reply.
  auto ids = [&](const std::string& token, const std::string& origin) {
    auto r = call(agent, {"GET", "/api/pairings", "", origin, token});
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    std::regex re("\"name\":\"([^\"]*)\"");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), re), end; it != end; ++it) names.push_back((*it)[1]);
    return names;
  };
  EXPECT_EQ(ids(site, kOrigin), std::vector<std::string>{"site"});
  // The printed token is bound to no origin and sees both pairings, in the order they were made; a
  // page's token sees those of its own origin.
  EXPECT_EQ(ids(qvtest::kToken, ""), (std::vector<std::string>{"site", "local"}));
  EXPECT_EQ(call(agent, {"GET", "/api/pairings", "", kOrigin}).status, 401);

  // The id of the other origin's pairing has to come from the printed token's list, since the
  // site's own list leaves it out.
  auto all = call(agent, {"GET", "/api/pairings", "", "", qvtest::kToken});
  std::string localId = idOf(all.body, "local");
  ASSERT_FALSE(localId.empty()) << all.body;
  // A page cannot forget another origin's pairing.
  EXPECT_EQ(call(agent, {"DELETE", "/api/pairings/" + localId, "", kOrigin, site}).status, 404);
  // The refused delete changed nothing: the other origin's token still works.
  EXPECT_EQ(protectedStatus(agent, local, "http://localhost:3000"), 400);
  // A page may forget its own pairing, using the very token that this makes void.
  auto forgotten = call(agent, {"DELETE", "/api/pairings/" + localId, "", "http://localhost:3000", local});
  EXPECT_EQ(forgotten.status, 200) << forgotten.body;
  EXPECT_EQ(protectedStatus(agent, local, "http://localhost:3000"), 401) << "forgotten at once";
  EXPECT_TRUE(agent.process->waitForErr("a forgotten pairing")) << agent.process->err();
  EXPECT_EQ(protectedStatus(agent, site, kOrigin), 400);
  EXPECT_EQ(state.fileText().find("http://localhost:3000"), std::string::npos) << state.fileText();
}

// Guards the start on a file the agent cannot use: moved aside, a log line,
// no kept pairings, and pairing works again.
TEST(Pairing, MovesAsideAFileItCannotUse) {
  // Holds a real pairings file written by an agent, so that the truncated case below is cut from
  // the true format.
  std::string whole;
  {
    StateFolder state;
    auto agent = startOn(state);
    pair(agent, kOrigin);
    whole = state.fileText();
  }
  struct Case {
    const char* what;
    std::string text;
    bool folder = false;  // a folder in the file's place: a file that cannot be read
  };
  const std::vector<Case> cases = {
      {"corrupt", "{\"pairings\":[oops"},
      {"empty", ""},
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"unreadable", "", true},
  };
  for (const auto& c : cases) {
    StateFolder state;
    // The agent has not run in this folder yet, so the damaged file's folder must be made by hand
    // before the start.
    fs::create_directories(state.folder());
    // The folder in the file's place holds another folder, so moving it aside has to work for one
    // that is not empty.
    if (c.folder)
      fs::create_directories(state.file() / "inside");
    else
      std::ofstream(state.file(), std::ios::binary) << c.text;
    auto agent = startOn(state);
    EXPECT_TRUE(agent.process->waitForErr("starting without kept pairings")) << c.what << ": " << agent.process->err();
    bool aside = false;
    // Just the start of the new name is checked, as the part after "bad-" is the agent's choice.
    for (auto& entry : fs::directory_iterator(state.folder()))
      aside |= entry.path().filename().string().starts_with("pairings.json.bad-");
    EXPECT_TRUE(aside) << c.what;
    auto listed = call(agent, {"GET", "/api/pairings", "", "", qvtest::kToken});
    EXPECT_EQ(listed.body, "{\"pairings\":[]}\n") << c.what;
    // Pairing again writes a new file where the damaged one was, and the token it gives is
    // accepted.
    std::string token = pair(agent, kOrigin);
    EXPECT_EQ(protectedStatus(agent, token, kOrigin), 400) << c.what;
  }
}

// Two agents pairing at once keep each other's pairings, and one's forgetting
// reaches the other at once.
TEST(Pairing, TwoAgentsShareTheFile) {
  StateFolder state;
  auto a = startOn(state);
  // Both agents get the same state folder but ports of their own.
  auto b = startOn(state);
  // Each thread fills its own vector, so no lock is needed; fromB is read after the join.
  std::vector<std::string> fromA, fromB;
  const std::vector<std::string> origins = {"http://localhost:3001", "http://localhost:3002", "http://localhost:3003"};
  std::thread other([&] {
    for (const auto& origin : origins) fromB.push_back(pair(b, origin, "b"));
  });
  // Runs against the other thread, with both agents asking for the same origins in the same order,
  // so their writes to the file are likely to fall close together.
  for (const auto& origin : origins) fromA.push_back(pair(a, origin, "a"));
  other.join();
  for (std::size_t i = 0; i < origins.size(); ++i)
    for (const Agent* agent : {&a, &b}) {
      // Each token is tried on both agents, so one given out by a must also be known to b, and the
      // other way round.
      EXPECT_EQ(protectedStatus(*agent, fromA[i], origins[i]), 400) << i;
      EXPECT_EQ(protectedStatus(*agent, fromB[i], origins[i]), 400) << i;
    }
  auto listed = call(a, {"GET", "/api/pairings", "", "", qvtest::kToken});
  std::size_t count = 0;
  for (std::size_t at = listed.body.find("\"id\""); at != std::string::npos; at = listed.body.find("\"id\"", at + 1)) ++count;
  // Three origins on two agents make six. Fewer would mean that one agent's write had dropped a
  // pairing of the other.
  EXPECT_EQ(count, 6u) << listed.body;

  auto mine = call(b, {"GET", "/api/pairings", "", origins[0], fromA[0]});
  // Agent b lists the pairing that a made. The origin has one from each agent, and the name "a"
  // picks the one whose token is fromA[0].
  std::string id = idOf(mine.body, "a");
  ASSERT_FALSE(id.empty()) << mine.body;
  EXPECT_EQ(call(a, {"DELETE", "/api/pairings/" + id, "", origins[0], fromA[0]}).status, 200);
  // Forgotten through a and refused by b on its next request, without a restart.
  EXPECT_EQ(protectedStatus(b, fromA[0], origins[0]), 401);
  // The other pairing of the same origin lives on: forgetting goes by id, not by origin.
  EXPECT_EQ(protectedStatus(b, fromB[0], origins[0]), 400);
}

}  // namespace
