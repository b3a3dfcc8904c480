// The state file over the wire: a restart continues from it, also after a kill in the middle of a
// save; start-up refuses one it cannot use or that contradicts itself; and the switches that turn
// the state store and leader election off decide which files exist.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"
#include "ha_support.h"

namespace qz4::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The job snapshot without what legitimately differs between two coordinators serving the same
// state: the clock, and node statistics (which the state file does not carry).
v0::GetJobSnapshotResponse comparable(v0::GetJobSnapshotResponse s) {
  s.clear_now_unix_time_ms();
  for (v0::NodeSnapshot& n : *s.mutable_nodes()) n.clear_stats();
  return s;
}

TEST(DurableState, RestartContinuesFromTheStateFile) {
  CoordinatorProcess coord;
  // The same leader id after the restart renews the lease the killed process held.
  const std::vector<std::string> args = job_args({"--ha-leader-id", "coord-1"});
  ASSERT_TRUE(coord.start(args));
  // Term 1, unless the harness had to start it again on another port: the start that lost its
  // port gave its lease back, and this one took it over under the next term.
  const auto acquired = coord.log_lines_with({"leader lease acquired", "leader_id=coord-1"});
  ASSERT_THAT(acquired, SizeIs(1)) << coord.log();
  const std::string term_field = acquired[0].substr(acquired[0].find(" term=") + 6);
  const int term = std::stoi(term_field.substr(0, term_field.find(' ')));
  // The first start finds no file and writes one before serving.
  ASSERT_TRUE(fs::exists(state_path(coord)));
  EXPECT_THAT(coord.log_lines_with({"applied durable coordinator snapshot"}), IsEmpty());

  auto& stub = coord.stub();
  ASSERT_TRUE(register_node(stub, "node-a").status.ok());
  ASSERT_TRUE(register_node(stub, "node-b").status.ok());
  auto la = request_lease(stub, "node-a", 2);
  ASSERT_TRUE(la.status.ok()) << la.status.error_message();
  ASSERT_THAT(la.msg.leases(), SizeIs(2));
  auto lb = request_lease(stub, "node-b", 1);
  ASSERT_TRUE(lb.status.ok()) << lb.status.error_message();
  ASSERT_THAT(lb.msg.leases(), SizeIs(1));
  const v0::Lease done = la.msg.leases(0);
  const Range done_range{done.range().start_id(), done.range().end_id()};
  ASSERT_TRUE(report_progress(stub, "node-a", done.lease_id(), done_range.end).ok());
  v0::NodeStats stats;
  stats.set_inflight_bytes(77);
  const std::uint64_t beat = unix_ms();  // an old time would let the tick judge node-b dead
  ASSERT_TRUE(heartbeat(stub, "node-b", beat, &stats).ok());

  // The reply comes after the file has been replaced: the completion is already on disk.
  const nlohmann::json on_reply = nlohmann::json::parse(file_text(state_path(coord)));
  EXPECT_THAT(completed_in(on_reply), ElementsAre(done_range));
  EXPECT_EQ(on_reply.at("manifest_hash"), kHash);
  EXPECT_EQ(on_reply.at("write_term"), term);

  auto before = job_snapshot(stub);
  ASSERT_TRUE(before.status.ok());
  EXPECT_EQ(before.msg.live_leases(), 2u);
  const std::string token_before = resume_token(stub);
  coord.kill();

  // What the restarted process must load: the file as the killed one left it (a tick may have
  // rewritten it after the last call).
  const nlohmann::json stored = nlohmann::json::parse(file_text(state_path(coord)));
  ASSERT_TRUE(coord.start(args));
  const std::string applied =
      "applied durable coordinator snapshot reason=startup write_term=" + std::to_string(term) +
      " updated_unix_time_ms=" +
      std::to_string(stored.at("updated_unix_time_ms").get<std::uint64_t>()) +
      " nodes=2 live_leases=2 available_ranges=" +
      std::to_string(stored.at("available_ranges").size()) + " completed_ranges=1";
  EXPECT_THAT(coord.log_lines_with({applied}), SizeIs(1)) << coord.log();

  auto& stub2 = coord.stub();
  auto after = job_snapshot(stub2);
  ASSERT_TRUE(after.status.ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(comparable(after.msg),
                                                                 comparable(before.msg)))
      << "before:\n"
      << before.msg.DebugString() << "after:\n"
      << after.msg.DebugString();
  // Statistics are not stored: the restarted process knows none.
  for (const v0::NodeSnapshot& n : after.msg.nodes()) EXPECT_FALSE(n.has_stats()) << n.node_id();
  EXPECT_EQ(resume_token(stub2), token_before);

  // Deal out everything that is left: the completed block never comes back, the live leases of
  // the killed process are not dealt twice, and lease ids go on where they stopped.
  std::vector<Range> seen = {done_range};
  for (const v0::Lease& l : before.msg.leases()) {
    seen.push_back({l.range().start_id(), l.range().end_id()});
  }
  bool first_new = true;
  for (const char* node : {"node-a", "node-b"}) {
    auto more = request_lease(stub2, node, 10);
    ASSERT_TRUE(more.status.ok()) << more.status.error_message();
    for (const v0::Lease& l : more.msg.leases()) {
      if (first_new) {
        EXPECT_EQ(l.lease_id(), "lease-3");
        first_new = false;
      }
      seen.push_back({l.range().start_id(), l.range().end_id()});
    }
  }
  std::sort(seen.begin(), seen.end());
  std::vector<Range> blocks;
  for (std::uint64_t s = 0; s < 100; s += 10) blocks.push_back({s, s + 10});
  EXPECT_EQ(seen, blocks);
  // The restart renewed the lease under the same term: no reload at the first call.
  EXPECT_THAT(coord.log_lines_with({"reason=leader_term_change"}), IsEmpty());
}

// Starts a coordinator of the job of `coord` on a state file holding `bytes`, which must end
// start-up with status 1 and the status `code` and `message` on standard error, the file's path
// as its cause and, where the status does not say it, why beneath (`why`), leave the file as it
// was, and, when `why` is not empty, log why at ERROR with the path.
void expect_refused_at_start_up(CoordinatorProcess& coord, const std::string& bytes,
                                const std::string& code, const std::string& message,
                                const std::string& why) {
  const std::string path = state_path(coord);
  put_file(path, bytes);
  std::vector<std::string> args = job_args({"--manifest-store-root", coord.store_root(), "--addr",
                                            "127.0.0.1:" + std::to_string(pick_free_port())});
  const RunResult r = coord.run_to_completion(args, {}, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, StartsWith("Error: "));
  EXPECT_THAT(r.err, HasSubstr(code));
  EXPECT_THAT(r.err, HasSubstr("message: \"" + message + "\""));
  // Which file it was, also where the status does not say (a document of another job), and why
  // when the status does not say (a file that does not load).
  if (!why.empty() && message != why) {
    EXPECT_THAT(r.err,
                EndsWith("\n\nCaused by:\n    0: state file " + path + "\n    1: " + why + "\n"));
  } else {
    EXPECT_THAT(r.err, EndsWith("\n\nCaused by:\n    state file " + path + "\n"));
  }
  // Beside the status, which does not say why, start-up logs why with the path.
  std::vector<std::string> logged;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (line.find("state store load failed at start-up") != std::string::npos) {
      logged.push_back(line);
    }
  }
  if (why.empty()) {
    EXPECT_THAT(logged, IsEmpty());
  } else {
    ASSERT_THAT(logged, SizeIs(1)) << r.out;
    EXPECT_THAT(logged[0], HasSubstr(" ERROR qz4-coordinator{"));
    EXPECT_THAT(logged[0],
                EndsWith("}: qz4_coordinator: state store load failed at start-up path=" + path +
                         " error=" + why));
  }
  EXPECT_EQ(file_text(path), bytes);
}

TEST(DurableState, StartUpRefusesAStateFileItCannotUse) {
  CoordinatorProcess coord;
  // A genuine document of this job, written with leader election off.
  ASSERT_TRUE(coord.start(job_args(), {{"QZ4_COORD_HA_ENABLE", "false"}}));
  ASSERT_TRUE(register_node(coord.stub(), "node-a").status.ok());
  coord.kill();
  const std::string path = state_path(coord);
  const std::string genuine = file_text(path);
  ASSERT_FALSE(genuine.empty());
  auto variant = [&](const char* key, const nlohmann::ordered_json& value) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(genuine);
    doc[key] = value;
    return doc.dump();
  };

  struct Case {
    std::string name;
    std::string bytes;
    std::string code;
    std::string message;
    // Why the file did not load, as start-up's ERROR line gives it; empty: no such line.
    std::string why = {};
  };
  const std::string load_failed = "state store load failed at " + path + ": ";
  const std::size_t cut = genuine.find("\"epoch\"") + 3;
  const std::vector<Case> cases = {
      {"empty file", "", "Internal", load_failed + "invalid state store json " + path,
       "EOF while parsing a value at line 1 column 1"},
      {"empty object", "{}", "Internal", load_failed + "invalid state store json " + path,
       "missing field `schema_version` at line 1 column 2"},
      // Inside a key: the reader reports the column after the last byte.
      {"cut short", genuine.substr(0, cut), "Internal",
       load_failed + "invalid state store json " + path,
       "EOF while parsing a string at line 1 column " + std::to_string(cut + 1)},
      {"schema 2", variant("schema_version", 2), "Internal",
       load_failed + "unsupported state store schema_version 2"},
      {"other hash", variant("manifest_hash", "h0"), "FailedPrecondition",
       "state snapshot manifest_hash mismatch: snapshot=h0 current=h1",
       "state snapshot manifest_hash mismatch: snapshot=h0 current=h1"},
      {"other epoch", variant("epoch", 1), "FailedPrecondition",
       "state snapshot epoch mismatch: snapshot=1 current=0",
       "state snapshot epoch mismatch: snapshot=1 current=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_at_start_up(coord, c.bytes, c.code, c.message, c.why);
  }
}

// A FIFO at the state file's or the lease log's path, directly or through a symbolic link, would
// hold start-up for ever in an open or a read while the lease task kept the leader lease: start-up
// ends with 1 at once and names the FIFO (what the link leads to) and what it is, and the lease is
// given back, so that another coordinator of the job leads.
TEST(DurableState, AFifoInPlaceOfTheStateFileOrTheLeaseLogEndsStartUp) {
  struct Case {
    std::string name;
    std::string option;  // the path option that names the FIFO
    bool through_link;
  };
  const std::vector<Case> cases = {
      {"state file", "--state-store-path", false},
      {"state file through a link", "--state-store-path", true},
      {"lease log", "--lease-log-path", false},
      {"lease log through a link", "--lease-log-path", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorProcess a;
    const std::string fifo = a.temp_dir() + "/disk/job.fifo";
    std::filesystem::create_directories(a.temp_dir() + "/disk");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const std::string path = c.through_link ? a.temp_dir() + "/job.link" : fifo;
    if (c.through_link) std::filesystem::create_symlink(fifo, path);
    // The lease log is on at its default path where the state file is the FIFO.
    std::vector<std::string> args = ha_job_args("a", "60000", "100", "2", /*lease_log=*/true);
    args.insert(args.end(), {c.option, path});

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(a.start(args, {}, std::chrono::seconds(10)));
    EXPECT_EQ(a.wait_for_exit(std::chrono::seconds(1)), 1) << a.log();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Named as the file a link leads to: the file that start-up opened.
    if (c.option == "--lease-log-path") {
      EXPECT_EQ(a.err(), "Error: failed to open lease log at " + fifo +
                             ": not a regular file: a FIFO (set --lease-log-path=none to disable "
                             "crash recovery)\n");
    } else {
      EXPECT_EQ(a.err(), "Error: status: Internal, message: \"state store load failed at " + fifo +
                             ": failed to read state store " + fifo +
                             "\"\n\nCaused by:\n    0: state file " + fifo +
                             "\n    1: not a regular file: a FIFO\n");
      EXPECT_THAT(a.log_lines_with({"state store load failed at start-up", "path=" + fifo,
                                    "error=not a regular file: a FIFO"}),
                  SizeIs(1))
          << a.log();
    }
    EXPECT_THAT(a.log_lines_with({"leader lease given back after a failed start-up"}), SizeIs(1))
        << a.log();
    EXPECT_THAT(file_text(lease_path(a)), HasSubstr("\nexpires_unix_time_ms=0\n"));

    // The lease's lifetime is a minute: only a lease given back lets another lead now.
    CoordinatorProcess b;
    ASSERT_TRUE(b.start(sharing(a, ha_job_args("b", "60000", "100", "2"))));
    EXPECT_THAT(b.log_lines_with({"leader lease acquired", "leader_id=b"}), SizeIs(1)) << b.log();
  }
}

// A state file that reads but contradicts itself in a way that would lose, strand or repeat work,
// or trip a node's registration, is refused as one that does not read, and the ERROR line names
// the field and its value. Such a file comes from damage or a hand edit: no coordinator writes
// one.
TEST(DurableState, StartUpRefusesAStateFileThatContradictsItself) {
  CoordinatorProcess coord;
  ASSERT_TRUE(coord.start(job_args(), {{"QZ4_COORD_HA_ENABLE", "false"}}));
  auto& stub = coord.stub();
  ASSERT_TRUE(register_node(stub, "node-a").status.ok());
  ASSERT_TRUE(register_node(stub, "node-b").status.ok());
  auto leased = request_lease(stub, "node-a", 2);
  ASSERT_TRUE(leased.status.ok()) << leased.status.error_message();
  ASSERT_TRUE(report_progress(stub, "node-a", "lease-0", 5).ok());
  coord.kill();
  const std::string path = state_path(coord);
  const std::string genuine = file_text(path);
  // What the cases below build on: rank 0 (node-a) holds lease-0 [0, 10) at cursor 5 and lease-1
  // [20, 30) and queues three blocks, rank 1 (node-b) queues five from [10, 20) to [90, 100),
  // nothing is shared, and the counter stands at 2.
  using Json = nlohmann::ordered_json;
  const Json base = Json::parse(genuine);
  ASSERT_EQ(base.at("leases").size(), 2u) << genuine;
  ASSERT_EQ(base.at("leases")[0].at("lease_id"), "lease-0");
  ASSERT_EQ(base.at("leases")[0].at("range").at("end_id"), 10);
  ASSERT_EQ(base.at("leases")[1].at("range").at("start_id"), 20);
  ASSERT_EQ(base.at("progress").size(), 1u);
  ASSERT_EQ(base.at("rank_ranges")[0].size(), 3u);
  ASSERT_EQ(base.at("rank_ranges")[1].size(), 5u);
  ASSERT_EQ(base.at("rank_ranges")[1][0].at("start_id"), 10);
  ASSERT_EQ(base.at("rank_ranges")[1][4].at("start_id"), 90);
  ASSERT_EQ(base.at("frozen_membership"), Json::array({"node-a", "node-b"}));
  ASSERT_EQ(base.at("available_ranges").size(), 0u);
  ASSERT_EQ(base.at("next_lease_id"), 2);
  auto with = [&](const std::function<void(Json&)>& edit) {
    Json doc = base;
    edit(doc);
    return doc.dump();
  };
  auto range = [&](std::uint64_t start, std::uint64_t end) {
    Json r = base.at("rank_ranges")[1][0];
    r["start_id"] = start;
    r["end_id"] = end;
    return r;
  };

  struct Case {
    std::string name;
    std::string bytes;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"queued range that ends before it starts",
       with([&](Json& d) { d["available_ranges"].push_back(range(50, 5)); }),
       "available_ranges[0]: end_id 5 is not after start_id 50"},
      {"lease counter below a live lease id", with([](Json& d) { d["next_lease_id"] = 1; }),
       "next_lease_id 1 is not above live lease id lease-1"},
      {"rank range that ends before it starts",
       with([](Json& d) { d["rank_ranges"][1][0]["end_id"] = 3; }),
       "rank_ranges[1][0]: end_id 3 is not after start_id 10"},
      {"leased range that ends where it starts",
       with([](Json& d) { d["leases"][1]["range"]["end_id"] = 20; }),
       "leases[1].range: end_id 20 is not after start_id 20"},
      {"lease cursor past its range", with([](Json& d) { d["leases"][0]["cursor"] = 11; }),
       "leases[0].cursor 11 is not within start_id 0 and end_id 10"},
      {"two leases with one id", with([](Json& d) { d["leases"][1]["lease_id"] = "lease-0"; }),
       "leases[1]: lease_id lease-0 repeats leases[0]"},
      {"stored cursor past its lease's end", with([](Json& d) { d["progress"][0]["cursor"] = 11; }),
       "progress[0].cursor 11 is not within start_id 0 and end_id 10"},
      {"stored cursor of a lease not granted yet", with([](Json& d) {
         d["progress"].push_back(
             Json{{"node_id", "node-b"}, {"lease_id", "lease-2"}, {"cursor", 0}});
       }),
       "next_lease_id 2 is not above lease id lease-2 of progress[1]"},
      {"rank queues before the freeze", with([](Json& d) { d["frozen_membership"] = nullptr; }),
       "rank_ranges[0] holds queued ranges but frozen_membership is null"},
      {"queue of a rank that does not exist",
       with([&](Json& d) { d["rank_ranges"].push_back(Json::array({range(100, 110)})); }),
       "rank_ranges[2] holds queued ranges but frozen_membership has 2 ranks"},
      {"frozen ranks without their queues", with([](Json& d) { d["rank_ranges"] = nullptr; }),
       "rank_ranges is null but frozen_membership has 2 ranks"},
      {"range queued twice",
       with([](Json& d) { d["rank_ranges"][0].push_back(d["rank_ranges"][1][0]); }),
       "rank_ranges[0][3] (start_id 10, end_id 20) overlaps rank_ranges[1][0] (start_id 10, "
       "end_id 20)"},
      {"leased range queued again",
       with([](Json& d) { d["available_ranges"].push_back(d["leases"][1]["range"]); }),
       "available_ranges[0] (start_id 20, end_id 30) overlaps leases[1].range (start_id 20, "
       "end_id 30)"},
      {"queued range's start lowered to 0",
       with([](Json& d) { d["rank_ranges"][1][0]["start_id"] = 0; }),
       "rank_ranges[1][0] (start_id 0, end_id 20) overlaps leases[0].range (start_id 0, end_id "
       "10)"},
      {"range past the sample count",
       with([&](Json& d) { d["rank_ranges"][1].push_back(range(100, 110)); }),
       "rank_ranges[1][5]: end_id 110 is beyond total_samples 100"},
      {"range that never ends",
       with([](Json& d) { d["rank_ranges"][1][4]["end_id"] = UINT64_MAX; }),
       "rank_ranges[1][4]: end_id 18446744073709551615 is beyond total_samples 100"},
      {"member twice", with([](Json& d) { d["frozen_membership"][1] = "node-a"; }),
       "frozen_membership[1] node-a repeats frozen_membership[0]"},
      {"member that never registered", with([](Json& d) { d["frozen_membership"][1] = "node-x"; }),
       "frozen_membership[1] node-x is not in nodes"},
      {"node without a rank", with([](Json& d) {
         Json node = d["nodes"][1];
         node["node_id"] = "node-c";
         d["nodes"].push_back(node);
       }),
       "nodes[2] node-c is not in frozen_membership"},
      {"departed node without a rank",
       with([](Json& d) { d["departed_nodes"].push_back("node-c"); }),
       "departed_nodes[0] node-c is not in frozen_membership"},
      {"lease counter at its top", with([](Json& d) { d["next_lease_id"] = UINT64_MAX; }),
       "next_lease_id 18446744073709551615 wraps to 0 at the next grant"},
  };
  const std::string refused =
      "state store load failed at " + path + ": invalid state store json " + path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_at_start_up(coord, c.bytes, "Internal", refused, c.why);
  }

  // Completions whose pairs do not end after they start are what the lease log's replay may
  // record, and completions under a leased or a queued range what a start from the lease log
  // leaves where the log lacks a cursor's record (the block is queued again from an older
  // cursor): such a file is served.
  const std::string odd_completions = with([](Json& d) {
    d["completed_ranges"] =
        Json::array({Json{{"start_id", 4}, {"end_id", 10}}, Json{{"start_id", 7}, {"end_id", 7}},
                     Json{{"start_id", 9}, {"end_id", 3}}, Json{{"start_id", 12}, {"end_id", 20}}});
  });
  put_file(path, odd_completions);
  ASSERT_TRUE(coord.start(job_args(), {{"QZ4_COORD_HA_ENABLE", "false"}}));
  EXPECT_THAT(coord.log_lines_with({"applied durable coordinator snapshot", "completed_ranges=4"}),
              SizeIs(1))
      << coord.log();
  auto more = request_lease(coord.stub(), "node-b", 1);
  ASSERT_TRUE(more.status.ok()) << more.status.error_message();
  ASSERT_THAT(more.msg.leases(), SizeIs(1));
  EXPECT_EQ(more.msg.leases(0).lease_id(), "lease-2");
}

// A coordinator that takes the lead over reloads the state file before its first write; one that
// contradicts itself is refused there too, with the status of start-up's refusal, and nothing is
// granted from it.
TEST(DurableState, TakeoverRefusesAStateFileThatContradictsItself) {
  CoordinatorProcess a;
  CoordinatorProcess b;
  ASSERT_TRUE(a.start(ha_job_args("coord-a", "1000", "100", "2")));
  ASSERT_TRUE(b.start(sharing(a, ha_job_args("coord-b", "1000", "100", "2"))));
  for (const char* node : {"node-a", "node-b"}) {
    auto registered = while_fenced([&] { return register_node(a.stub(), node); });
    ASSERT_TRUE(registered.status.ok()) << registered.status.error_message();
  }
  auto leased = request_lease(a.stub(), "node-a", 2);
  ASSERT_TRUE(leased.status.ok()) << leased.status.error_message();
  ASSERT_THAT(leased.msg.leases(), SizeIs(2));
  ASSERT_EQ(leased.msg.leases(1).lease_id(), "lease-1");
  pause_outside_lease_locks(a, lease_path(a));

  const std::string path = state_path(a);
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(file_text(path));
  doc["next_lease_id"] = 1;
  put_file(path, doc.dump());
  auto granted =
      while_fenced([&] { return request_lease(b.stub(), "node-b", 1); }, std::chrono::seconds(8));
  EXPECT_EQ(granted.status.error_code(), grpc::StatusCode::INTERNAL)
      << granted.status.error_message();
  EXPECT_EQ(granted.status.error_message(),
            "state store load failed at " + path + ": invalid state store json " + path);
  EXPECT_THAT(granted.msg.leases(), IsEmpty());
  EXPECT_EQ(file_text(path), doc.dump());
  a.kill();
}

TEST(DurableState, SwitchesDecideWhichFilesExist) {
  struct Case {
    std::string name;
    Env env;
    bool state_file;
    bool ha_dir;
  };
  const std::vector<Case> cases = {
      {"both off",
       {{"QZ4_COORD_HA_ENABLE", "false"}, {"QZ4_COORD_STATE_STORE_ENABLE", "false"}},
       false,
       false},
      {"leader election off", {{"QZ4_COORD_HA_ENABLE", "off"}}, true, false},
      // Leader election needs the store, so it keeps it on.
      {"store off, leader election on", {{"QZ4_COORD_STATE_STORE_ENABLE", "false"}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorProcess coord;
    ASSERT_TRUE(coord.start(job_args(), c.env));
    ASSERT_TRUE(register_node(coord.stub(), "node-a").status.ok());
    ASSERT_TRUE(register_node(coord.stub(), "node-b").status.ok());
    auto lease = request_lease(coord.stub(), "node-a", 1);
    ASSERT_TRUE(lease.status.ok()) << lease.status.error_message();
    EXPECT_THAT(lease.msg.leases(), SizeIs(1));

    EXPECT_EQ(fs::exists(coord.temp_dir() + "/state"), c.state_file);
    EXPECT_EQ(fs::exists(coord.temp_dir() + "/ha"), c.ha_dir);
    EXPECT_EQ(coord.log_lines_with({"durable coordinator state store enabled"}).size(),
              c.state_file ? 1u : 0u);
    EXPECT_EQ(coord.log_lines_with({"leader lease acquired"}).size(), c.ha_dir ? 1u : 0u);
    if (c.state_file) {
      const nlohmann::json doc = nlohmann::json::parse(file_text(state_path(coord)));
      EXPECT_EQ(doc.at("metrics").at("register_total"), 2);
      EXPECT_EQ(doc.at("leases").size(), 1u);
      EXPECT_EQ(doc.at("write_term"), c.ha_dir ? 1 : 0);
    }
  }
}

// A coordinator killed at any moment of a busy job restarts from a snapshot it had written whole,
// holding every change it had acknowledged.
TEST(DurableState, KilledWhileSavingRestartsFromAWholeSnapshot) {
  CoordinatorProcess coord;
  // A job of 20 000 ranges, so each save writes a document of some size; the state store alone
  // survives a restart (no leader election, no lease log for this test).
  const std::vector<std::string> args = {"--world-size",        "2",      "--manifest-hash",  "h1",
                                         "--dev-total-samples", "200000", "--dev-block-size", "10",
                                         "--lease-log-path",    "none"};
  const Env env = {{"QZ4_COORD_HA_ENABLE", "false"}};
  std::mt19937 rng(7);
  std::uint64_t acknowledged = 0;  // heartbeats answered OK so far, over every run
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(coord.start(args, env)) << coord.err();
    const auto snap = job_snapshot(coord.stub());
    ASSERT_TRUE(snap.status.ok()) << snap.status.error_message();
    EXPECT_GE(snap.msg.counters().heartbeat_total(), acknowledged);
    if (round > 0) {
      EXPECT_TRUE(coord.wait_for_log({"applied durable coordinator snapshot", "reason=startup"},
                                     std::chrono::seconds(5)));
    }
    ASSERT_TRUE(register_node(coord.stub(), "node-a").status.ok());

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> ok{0};
    std::thread busy([&] {
      auto stub = v0::Coordinator::NewStub(coord.make_channel());
      while (!stop) {
        if (!heartbeat(*stub, "node-a", unix_ms()).ok()) break;
        ++ok;
      }
    });
    // Killed a random moment after the first acknowledged heartbeat, while saves go on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ok.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 300));
    coord.kill();
    stop = true;
    busy.join();
    acknowledged += ok.load();
    ASSERT_GT(ok.load(), 0u);
  }
  ASSERT_TRUE(coord.start(args, env)) << coord.err();
  const auto last = job_snapshot(coord.stub());
  ASSERT_TRUE(last.status.ok());
  EXPECT_GE(last.msg.counters().heartbeat_total(), acknowledged);
  ASSERT_EQ(last.msg.nodes_size(), 1);
  EXPECT_EQ(last.msg.nodes(0).node_id(), "node-a");
}

// A coordinator that runs on another harness's directory (as the coordinators of one job share
// the first one's) saves into it after that harness is gone: the directory is removed only once
// no harness is left, so that no coordinator writes it anew and leaves it behind.
TEST(DurableState, TheHarnessLeavesNoDirectoryBehind) {
  std::string owner_dir;
  std::string runner_dir;
  {
    auto owner = std::make_unique<CoordinatorProcess>();
    auto runner = std::make_unique<CoordinatorProcess>();
    owner_dir = owner->temp_dir();
    runner_dir = runner->temp_dir();
    ASSERT_TRUE(runner->start(job_args({"--manifest-store-root", owner->store_root()})));
    const std::string state = state_path(*owner);
    owner.reset();
    EXPECT_TRUE(register_node(runner->stub(), "node-a").status.ok());
    EXPECT_TRUE(fs::exists(state));
  }
  EXPECT_FALSE(fs::exists(owner_dir));
  EXPECT_FALSE(fs::exists(runner_dir));
}

}  // namespace
}  // namespace qz4::e2e
