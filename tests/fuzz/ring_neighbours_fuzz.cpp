// Peers' announcements and answers as the ring-neighbour monitor meets them: the records (id,
// address, display, version, identity path) and, step by step, which of them mDNS shows, what
// their identity documents say and how much time passes. The monitor's state stays consistent,
// the status variables follow the committed neighbours, and no peer text reaches a mail as markup.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/logs/logs.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "network/ring_neighbours.hpp"
#include "platform/errors.hpp"
#include "platform/fake/fake_http_client.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr std::size_t max_peers = 4;
constexpr std::size_t max_steps = 32;
constexpr double step_seconds[] = {10.0, 60.0, 300.0, 600.0};
constexpr std::int64_t wall_start = 1700000000;

enum class Answer { alive, stale, silent, garbage };

// Input: up to four peer lines "id<TAB>ip<TAB>display<TAB>version[<TAB>identity path]", an empty
// line, then one byte per monitoring step: bits 0-3 the peers mDNS shows, bits 4-5 the answer of
// every peer, bits 6-7 the time since the last step.
std::vector<PeerRecord> read_peers(std::string_view head) {
  std::vector<PeerRecord> peers;
  for (const std::string& line : split_lines(head)) {
    if (peers.size() == max_peers) {
      break;
    }
    std::vector<std::string> f;
    std::size_t from = 0;
    while (true) {
      const std::size_t tab = line.find('\t', from);
      f.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) {
        break;
      }
      from = tab + 1;
    }
    f.resize(std::max<std::size_t>(f.size(), 4));
    peers.push_back(PeerRecord{f[0], f[1], f[2], f[3],
                               f.size() > 4 ? std::optional<std::string>(f[4]) : std::nullopt});
  }
  return peers;
}

// Peer texts go into the mails between two bytes that no markup holds, so that one which arrives
// unescaped is found as it was sent.
constexpr char fence = '\x01';

std::string fenced(const std::string& text) { return fence + text + fence; }

bool shows_markup(const std::string& body, const std::string& peer_text) {
  return peer_text.find_first_of("<>\"'") != std::string::npos && body.find(fenced(peer_text)) != std::string::npos;
}

// "DD.MM.YYYY HH:MM:SS" or the word for a missing heartbeat.
bool heartbeat_shown(const std::string& text) {
  if (text == "fehlt oder ungueltig") {
    return true;
  }
  constexpr std::string_view shape = "00.00.0000 00:00:00";
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

void check_ring(const NeighborRing& ring, const std::vector<PeerRecord>& peers) {
  for (const NeighborDirection d : {NeighborDirection::lower, NeighborDirection::upper}) {
    const CommittedNeighbor& c = ring.committed_in(d);
    const NeighborMonitorState& s = ring.state_of(d);
    if (words_of(d).variable->get() != c.display) {
      fuzz_fail("the status variable differs from the committed display");
    }
    if (s.loss_reported != s.missing.has_value()) {
      fuzz_fail("a reported loss without its missing device, or the reverse");
    }
    if (s.program_issue_reported && !s.program_issue_since) {
      fuzz_fail("a reported program issue without its start");
    }
    if (c.identity && std::none_of(peers.begin(), peers.end(),
                                   [&](const PeerRecord& p) { return p.device_id == *c.identity; })) {
      fuzz_fail("a committed neighbour that no peer announced");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  // The mails' graphs would ask the own web server for every mail.
  for (const GraphSource& graph : email_graph_sources) {
    root.write("/var/www/html/" + std::string(graph.marker), "");
  }
  const std::string_view text = as_text(data, size);
  const std::size_t cut = text.find("\n\n");
  const std::vector<PeerRecord> peers = read_peers(text.substr(0, cut));
  const std::string_view steps = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 2);
  root.fake().clock.set_wall(WallTime{std::chrono::seconds{wall_start}});
  kleinerer_nachbar_ip_hostname.set("127.0.0.1");
  groesserer_nachbar_ip_hostname.set("127.0.0.1");

  Answer answer = Answer::alive;
  FakeHttpClient http;
  http.on("http://", [&](const FakeHttpClient::Request& request) -> HttpResponse {
    if (answer == Answer::silent) {
      throw HttpError(HttpError::Kind::connect, "Connection refused");
    }
    const PeerRecord* asked = nullptr;
    for (const PeerRecord& p : peers) {
      if (request.url.starts_with("http://" + p.ip + "/")) {
        asked = &p;
        break;
      }
    }
    if (asked == nullptr) {
      throw HttpError(HttpError::Kind::connect, "no such peer");
    }
    if (answer == Answer::garbage) {
      return HttpResponse{.status = 200, .body = asked->display};
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(root.fake().clock.wall().time_since_epoch());
    const nlohmann::ordered_json document = {{"schema", 1},
                                             {"product", "Quarnivo"},
                                             {"protocol", "1"},
                                             {"device_id", asked->device_id},
                                             {"heartbeat", now.count() - (answer == Answer::stale ? 900 : 5)}};
    return HttpResponse{.status = 200, .body = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  });
  root.fake().use_http_client(&http);

  // The verbose log's folding would cost most of the time of a run; its writer has a target of its own.
  verbose_log_flag = false;
  no_exception_escapes("ring neighbours", [&] {
    NeighborRing ring = start_neighbor_ring();
    commit_initial_baseline(ring, select_neighbors(peers, "192.168.1.20"));
    check_ring(ring, peers);
    double now = 1000.0;
    for (std::size_t i = 0; i < steps.size() && i < max_steps; ++i) {
      const auto b = static_cast<std::uint8_t>(steps[i]);
      std::vector<PeerRecord> visible;
      for (std::size_t p = 0; p < peers.size(); ++p) {
        if ((b >> p) & 1U) {
          visible.push_back(peers[p]);
        }
      }
      answer = static_cast<Answer>((b >> 4) & 3U);
      now += step_seconds[(b >> 6) & 3U];
      const NeighborSelection selection = select_neighbors(visible, "192.168.1.20");
      for (const auto* chosen : {&selection.lower, &selection.upper}) {
        if (chosen->has_value() && std::none_of(visible.begin(), visible.end(), [&](const PeerRecord& p) {
              return p.device_id == (*chosen)->device_id && p.ip == (*chosen)->ip;
            })) {
          fuzz_fail("a selected neighbour that is not visible");
        }
      }
      monitor_neighbors(ring, visible, selection, now);
      check_ring(ring, peers);
    }
    verbose_log_flag = true;
    log_neighbor_status(ring, "fuzz");

    for (const PeerRecord& p : peers) {
      IdentityCheckResult result{"program_stale", p.version, nlohmann::ordered_json::object(), std::nullopt};
      (*result.data)["heartbeat"] = p.display;
      if (!heartbeat_shown(neighbor_heartbeat_text(result))) {
        fuzz_fail("a heartbeat shown as neither a date nor missing");
      }
      const PeerRecord f{fenced(p.device_id), fenced(p.ip), fenced(p.display), fenced(p.version), p.identity_path};
      result.detail = f.version;
      const std::string body = neighbor_program_mail_body(NeighborDirection::lower, "restored", f, result, 1);
      const std::string change = neighbor_change_mail_body(NeighborDirection::upper, "lost", f.display, f.ip);
      for (const std::string* t : {&p.display, &p.ip, &p.device_id, &p.version}) {
        if (shows_markup(body, *t) || shows_markup(change, *t)) {
          fuzz_fail("a peer text reached a mail as markup");
        }
      }
    }
  });
  root.fake().use_http_client(nullptr);
  return 0;
}
