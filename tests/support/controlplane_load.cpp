/*
 * Puts a control plane under concurrent chat load and checks that its answers add up.
 * Organisations, members and rooms are set up first, in parallel by organisation; then one thread
 * per member sends messages and polls unread counts, all released together by a latch. Each thread
 * records its timings and the message ids it was answered in its own MemberRun. Once the threads
 * are joined, those ids are the reference for the checks of room listings, stored rows and unread
 * counts. Wrong answers under load are gathered as faults, whereas a failed setup throws.
 */
#include "support/controlplane_load.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace quenza::testing {

namespace {

// What a room's message listing answers at most.
constexpr int kListedMessages = 500;
// Bounds the report when one cause makes a great many requests fail.
constexpr std::size_t kMaxFaults = 20;

using Clock = std::chrono::steady_clock;

// Collects fault lines from the member threads under one mutex. Lines past the limit are only
// counted: 23 faults give 20 lines and "… and 3 more".
class Faults {
 public:
  void add(std::string line) {
    std::lock_guard lock(m_mutex);
    if (m_lines.size() < kMaxFaults)
      m_lines.push_back(std::move(line));
    else
      ++m_more;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m_mutex);
    if (m_more > 0) m_lines.push_back(fmt::format("… and {} more", m_more));
    // Moves the lines out, so this is meant to be called once, after the last add().
    return std::move(m_lines);
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  std::size_t m_more = 0;
};

// The org field is an index into the list of organisations, not the server's id.
struct LoadMember {
  int org = 0;
  std::string email, token, user_id;
};

struct LoadOrg {
  std::string id;
  std::vector<std::string> rooms;
};

// What one member's thread saw.
struct MemberRun {
  // Times are taken for failed answers too, so these lists can be longer than `sent`, which holds
  // accepted messages only.
  std::vector<double> send_ms, poll_ms;
  std::vector<std::pair<int, std::string>> sent;  // room index in its organisation, message id
};

// Sends one authorised request on a connection the caller keeps, so that a member's requests can
// reuse it. The JSON content type is added only when there is a body.
HttpReply exchange(HttpConnection& connection, const std::string& method, const std::string& target,
                   const std::string& token, const std::optional<Json>& body = std::nullopt) {
  HeaderList headers = {{"Authorization", "Bearer " + token}};
  std::string text;
  if (body) {
    headers.emplace_back("Content-Type", "application/json");
    text = body->dump();
  }
  return connection.request(method, target, headers, std::move(text));
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The nearest-rank 95th percentile (0 for no values).
double p95(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For 30 values the rank is ceil(28.5) = 29, so the result is the element at index 28. For 10
  // values it is ceil(9.5) = 10, the largest one.
  auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

// Parses without exceptions, so a body that is not JSON becomes nullopt and the caller can report
// it as a fault with its status.
std::optional<Json> parsed(const HttpReply& reply) {
  Json j = Json::parse(reply.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The organisation's admin signs up (making it) and opens its channels; the
// others sign up on their own and join it through the test hook, which
// answers their sign-in there.
void set_up_org(const ControlPlaneProcess& cp, const CollabLoadShape& shape, int org, LoadOrg& out,
                std::vector<LoadMember>& members) {
  for (int m = 0; m < shape.members_per_org; ++m) {
    // With 3 members per organisation, member 1 of organisation 2 sits at 2 * 3 + 1 = 7.
    // Organisations are set up in parallel, but each writes only its own slice of the presized
    // list, so no lock is needed.
    LoadMember& member = members[static_cast<std::size_t>(org * shape.members_per_org + m)];
    member.org = org;
    member.email = fmt::format("load-{}-{}@example.com", org, m);
    Json signup = {{"email", member.email}, {"password", "correct horse"},
                   {"displayName", fmt::format("Member {} of {}", m, org)},
                   {"segment", m == 0 ? "smb" : "personal"}, {"orgName", fmt::format("Load org {}", org)}};
    auto made = cp.request("POST", "/auth/signup", signup);
    if (made.status != 200) throw std::runtime_error("sign-up failed: " + made.body);
    Json account = json_of(made);
    // Member 0 has to come first: the others need the organisation id it gets here in order to
    // join.
    if (m == 0) {
      out.id = account["org"]["id"].get<std::string>();
      member.token = account["token"].get<std::string>();
      member.user_id = account["user"]["id"].get<std::string>();
      for (int r = 0; r < shape.rooms_per_org; ++r) {
        Json channel = {{"name", fmt::format("Shared {}", r + 1)}, {"kind", "channel"}};
        auto room = cp.request("POST", "/collab/rooms", channel, member.token);
        if (room.status != 200) throw std::runtime_error("creating a channel failed: " + room.body);
        out.rooms.push_back(json_of(room)["room"]["id"].get<std::string>());
      }
      continue;
    }
    Json join = {{"email", member.email}, {"orgId", out.id}, {"role", "member"}};
    auto joined = cp.request("POST", "/__test/join", join);
    if (joined.status != 200) throw std::runtime_error("joining failed: " + joined.body);
    Json session = json_of(joined);
    // The token from joining is the one kept; the account made by the member's own sign-up is not
    // read any further.
    member.token = session["token"].get<std::string>();
    member.user_id = session["user"]["id"].get<std::string>();
  }
}

// One member's share of the load: its messages, round the organisation's
// rooms, each followed by an unread poll, whose counts may only grow as
// nobody reads meanwhile.
void send_and_poll(const CollabLoadShape& shape, const LoadMember& member, int index, const LoadOrg& org,
                   HttpConnection& connection, HttpConnection& retry, MemberRun& run, Faults& faults) {
  // The highest unread count seen so far for each room id; a room not met before starts at 0.
  std::map<std::string, std::int64_t> seen;
  for (int i = 0; i < shape.messages_per_member; ++i) {
    // Members start at different rooms and go round: with 3 rooms, index 1 sends to rooms 1, 2, 0,
    // 1 and so on.
    const int room = (index + i) % shape.rooms_per_org;
    const std::string target = "/collab/rooms/" + org.rooms[static_cast<std::size_t>(room)] + "/messages";
    // The client id joins the member's index over all organisations with the message number, so it
    // is unique in the whole load. A resend repeats it exactly.
    const Json message = {{"body", fmt::format("Message {} from {}", i, member.email)},
                          {"clientId", fmt::format("load-{}-{}", index, i)}};
    // With resend_every at 5, messages 4, 9 and 14 are sent twice; 0 turns resending off.
    const bool resend = shape.resend_every > 0 && i % shape.resend_every == shape.resend_every - 1;
    // Declared after target and message, which the task uses by reference. A future from
    // std::async waits in its destructor, so even if the exchange below throws, the task ends
    // before they are destroyed.
    std::future<HttpReply> again;
    if (resend)
      again = std::async(std::launch::async, [&] { return exchange(retry, "POST", target, member.token, message); });
    auto began = Clock::now();
    // Runs at the same time as the resend, on the other connection, so either copy may reach the
    // server first.
    auto reply = exchange(connection, "POST", target, member.token, message);
    run.send_ms.push_back(ms_since(began));
    auto answer = parsed(reply);
    if (reply.status != 200 || !answer) {
      faults.add(fmt::format("{} message {}: {} {}", member.email, i, reply.status, reply.body));
      // The second request must be over before the next round may use the retry connection again.
      if (resend) again.get();
      continue;
    }
    std::string id = (*answer)["message"]["id"].get<std::string>();
    // Recorded once per message, whatever the resend brings, so the later checks expect a single
    // stored copy.
    run.sent.emplace_back(room, id);
    if (resend) {
      auto second = again.get();
      auto second_answer = parsed(second);
      // Both copies carry the same client id and must be answered with the same message id.
      if (second.status != 200 || !second_answer || (*second_answer)["message"]["id"] != id)
        faults.add(fmt::format("{} message {} sent again: {} {} (first {})", member.email, i, second.status,
                               second.body, id));
    }

    began = Clock::now();
    auto poll = exchange(connection, "GET", "/collab/unread", member.token);
    run.poll_ms.push_back(ms_since(began));
    auto summary = parsed(poll);
    if (poll.status != 200 || !summary) {
      faults.add(fmt::format("{} unread poll: {} {}", member.email, poll.status, poll.body));
      continue;
    }
    for (const auto& entry : (*summary)["rooms"]) {
      // A reference into the map, so the update below is remembered for the next poll.
      std::int64_t& before = seen[entry["roomId"].get<std::string>()];
      const auto count = entry["unreadCount"].get<std::int64_t>();
      if (count < before)
        faults.add(fmt::format("{}: an unread count fell from {} to {}", member.email, before, count));
      // Keeps the highest value rather than the latest: after 5, a count of 3 and then of 4 are
      // both reported as falls.
      before = std::max(before, count);
    }
  }
}

MemberRun run_member(const ControlPlaneProcess& cp, const CollabLoadShape& shape, const LoadMember& member,
                     int index, const LoadOrg& org, std::latch& start, Faults& faults) {
  MemberRun run;
  // Built before the latch, so that the time to construct them stays out of the measured run. The
  // second one carries the resends, which overlap with requests on the first.
  HttpConnection connection(cp.port()), retry(cp.port());
  // No member sends before all threads and the timing thread have arrived.
  start.arrive_and_wait();
  try {
    send_and_poll(shape, member, index, org, connection, retry, run, faults);
  } catch (const std::exception& e) {
    // A lost connection or a time-out ends this member's share, as a check.
    faults.add(fmt::format("{}: {}", member.email, e.what()));
  }
  // Whatever was recorded before an exception is still returned, and counts in the checks that
  // follow.
  return run;
}

// The member's unread summary must be `expected` (room id → count, rooms
// without unread messages left out) with their sum as the total.
void check_unread(const ControlPlaneProcess& cp, const LoadMember& member,
                  const std::map<std::string, std::int64_t>& expected, Faults& faults) {
  auto reply = cp.request("GET", "/collab/unread", std::nullopt, member.token);
  auto summary = parsed(reply);
  if (reply.status != 200 || !summary) {
    faults.add(fmt::format("{} unread: {} {}", member.email, reply.status, reply.body));
    return;
  }
  // Takes in each listed room, even one with a count of 0; such an entry would differ from
  // `expected`, which leaves it out.
  std::map<std::string, std::int64_t> got;
  for (const auto& entry : (*summary)["rooms"])
    got[entry["roomId"].get<std::string>()] = entry["unreadCount"].get<std::int64_t>();
  std::int64_t total = 0;
  for (const auto& [room, count] : expected) total += count;
  if (got != expected || (*summary)["total"] != total)
    faults.add(fmt::format("{} unread: {}, expected a total of {}", member.email, reply.body, total));
}

// Each room's message ids as its senders were answered, by organisation
// and room index.
using RoomIds = std::vector<std::vector<std::set<std::string>>>;

// No message lost or stored twice: each room lists exactly the ones its
// senders were answered, and the database holds no others.
RoomIds check_messages(const ControlPlaneProcess& cp, const std::vector<LoadOrg>& orgs,
                       const std::vector<LoadMember>& members, const std::vector<MemberRun>& runs,
                       std::int64_t sent, Faults& faults) {
  RoomIds room_ids(orgs.size());
  // Sized in advance, so that a room nobody wrote to still has an empty set to compare with.
  for (std::size_t o = 0; o < orgs.size(); ++o) room_ids[o].resize(orgs[o].rooms.size());
  std::set<std::string> all_ids;
  for (std::size_t i = 0; i < members.size(); ++i)
    for (const auto& [room, id] : runs[i].sent) {
      // The set spans all organisations, so an id given to two different messages is noticed
      // wherever they were sent.
      if (!all_ids.insert(id).second) faults.add(fmt::format("message {} was answered twice", id));
      room_ids[static_cast<std::size_t>(members[i].org)][static_cast<std::size_t>(room)].insert(id);
    }
  for (std::size_t o = 0; o < orgs.size(); ++o) {
    // Picks the organisation's first member, its admin: with 2 organisations and 6 members,
    // organisation 1 gives 1 * 6 / 2 = 3.
    const LoadMember& admin = members[o * members.size() / orgs.size()];
    for (std::size_t r = 0; r < orgs[o].rooms.size(); ++r) {
      const std::string& room = orgs[o].rooms[r];
      auto reply = cp.request("GET", "/collab/rooms/" + room + "/messages", std::nullopt, admin.token);
      auto listing = parsed(reply);
      if (reply.status != 200 || !listing) {
        faults.add(fmt::format("listing room {}: {} {}", room, reply.status, reply.body));
        continue;
      }
      std::vector<std::string> listed;
      for (const auto& m : (*listing)["messages"]) listed.push_back(m["id"].get<std::string>());
      const std::set<std::string> distinct(listed.begin(), listed.end());
      // The size comparison finds an id listed twice, which the set alone would hide; the set
      // comparison finds missing and foreign ids.
      if (distinct.size() != listed.size() || distinct != room_ids[o][r])
        faults.add(fmt::format("room {} lists {} messages ({} distinct); its senders were answered {}", room,
                               listed.size(), distinct.size(), room_ids[o][r].size()));
    }
  }
  auto stored = cp.sql("SELECT count(*) FROM messages");
  // Counts the whole table, so the database must hold no messages before the load. An empty result
  // differs from any number and is reported as -1.
  if (stored != sent) faults.add(fmt::format("{} messages stored, {} sent", stored.value_or(-1), sent));
  return room_ids;
}

// Nobody has read anything yet: a member's unread count in a room is what
// the others sent there. Once everyone has read every room, none is left.
void check_unread_counts(const ControlPlaneProcess& cp, const std::vector<LoadOrg>& orgs,
                         const std::vector<LoadMember>& members, const std::vector<MemberRun>& runs,
                         const RoomIds& room_ids, Faults& faults) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto o = static_cast<std::size_t>(members[i].org);
    std::vector<std::int64_t> own(orgs[o].rooms.size());
    for (const auto& [room, id] : runs[i].sent) ++own[static_cast<std::size_t>(room)];
    std::map<std::string, std::int64_t> expected;
    for (std::size_t r = 0; r < orgs[o].rooms.size(); ++r) {
      // A member's own messages do not count as unread: of 12 ids in a room, a sender of 4 should
      // see 8.
      auto others = static_cast<std::int64_t>(room_ids[o][r].size()) - own[r];
      if (others > 0) expected[orgs[o].rooms[r]] = others;
    }
    check_unread(cp, members[i], expected, faults);
  }
  // Starts only after every member's counts were checked, since reading changes them.
  for (const LoadMember& member : members)
    for (const auto& room : orgs[static_cast<std::size_t>(member.org)].rooms) {
      auto reply = cp.request("POST", "/collab/rooms/" + room + "/read", Json::object(), member.token);
      if (reply.status != 200) faults.add(fmt::format("{} read: {} {}", member.email, reply.status, reply.body));
    }
  // An empty map stands for no unread rooms and a total of 0.
  for (const LoadMember& member : members) check_unread(cp, member, {}, faults);
}

}  // namespace

CollabLoadResult run_collab_load(const ControlPlaneProcess& cp, const CollabLoadShape& shape) {
  if (shape.orgs < 1 || shape.members_per_org < 1 || shape.rooms_per_org < 1 || shape.messages_per_member < 0)
    throw std::invalid_argument("a load needs organisations, members and rooms");
  // Integer division rounded up: 3 members with 5 messages each over 2 rooms give (15 + 1) / 2 =
  // 8.
  const int per_room =
      (shape.members_per_org * shape.messages_per_member + shape.rooms_per_org - 1) / shape.rooms_per_org;
  if (per_room > kListedMessages)
    throw std::invalid_argument(fmt::format("{} messages in a room; a listing answers {}", per_room, kListedMessages));

  // Both lists get their full size here, because the setup and member threads hold references to
  // elements and growth would move them.
  std::vector<LoadOrg> orgs(static_cast<std::size_t>(shape.orgs));
  std::vector<LoadMember> members(static_cast<std::size_t>(shape.orgs * shape.members_per_org));
  {
    std::vector<std::future<void>> setups;
    for (int o = 0; o < shape.orgs; ++o)
      setups.push_back(std::async(std::launch::async, [&, o] {
        set_up_org(cp, shape, o, orgs[static_cast<std::size_t>(o)], members);
      }));
    // get() rethrows a setup error. The remaining futures then wait for their tasks as they are
    // destroyed, while the lists they write to still exist.
    for (auto& s : setups) s.get();
  }

  Faults faults;
  std::vector<MemberRun> runs(members.size());
  CollabLoadResult result;
  {
    // One place more than there are members, for this thread, which starts the clock.
    std::latch start(static_cast<std::ptrdiff_t>(members.size()) + 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < members.size(); ++i)
      threads.emplace_back([&, i] {
        const LoadMember& member = members[i];
        // Each thread writes only its own element, and the list is read after the joins, so it
        // needs no lock.
        runs[i] = run_member(cp, shape, member, static_cast<int>(i), orgs[static_cast<std::size_t>(member.org)],
                             start, faults);
      });
    start.arrive_and_wait();
    const auto began = Clock::now();
    // The clock stops when the slowest member has finished, so the throughput covers polls and
    // resends as well as first sends.
    for (auto& t : threads) t.join();
    result.seconds = ms_since(began) / 1000;
  }

  std::vector<double> send_ms, poll_ms;
  for (const MemberRun& run : runs) {
    send_ms.insert(send_ms.end(), run.send_ms.begin(), run.send_ms.end());
    poll_ms.insert(poll_ms.end(), run.poll_ms.begin(), run.poll_ms.end());
    // Counts messages whose first send was accepted; a resend adds nothing.
    result.messages += static_cast<std::int64_t>(run.sent.size());
  }
  result.messages_per_second = result.seconds > 0 ? static_cast<double>(result.messages) / result.seconds : 0;
  result.send_p95_ms = p95(std::move(send_ms));
  result.poll_p95_ms = p95(std::move(poll_ms));

  // Must precede the unread check, which takes its expected counts from the ids gathered here.
  RoomIds room_ids = check_messages(cp, orgs, members, runs, result.messages, faults);
  check_unread_counts(cp, orgs, members, runs, room_ids, faults);
  result.faults = faults.take();
  return result;
}

}  // namespace quenza::testing
