/*
 * Turns lease and key operations into JSON POSTs to etcd and the answers back into small structs.
 * An operation encodes its keys and numbers, hands the body to post(), then parses the answer and
 * checks it for an error before reading fields. post() picks the endpoint and sets up the request,
 * and perform() runs it while watching the interrupt descriptor. post() also updates current_ and
 * answered_, which later requests and the caller's status queries rely on.
 */
#include "tools/ha_etcd.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ha {

namespace {

using nlohmann::json;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Padding lands here too, so an '=' in a place where Base64Decode does not expect it is
  // rejected.
  return -1;
}

// The gateway writes 64-bit numbers as decimal texts and leaves out fields that are zero.
int64_t Int64Field(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    // stoll throws on a text with no number and on one beyond 64 bits. Both then read as 0, the
    // same as a field left out, so callers must treat 0 as "not given".
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::pair<json, utils::Error> ParseBody(const std::string& body) {
  // The false turns parse exceptions off, and bad text comes back as a discarded value. Insisting
  // on an object matters because the callers use value(), which throws on other JSON types.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {json(), utils::Error("etcd answered with no JSON object")};
  return {std::move(doc), utils::Error()};
}

// The text of an etcd error answer ({"error": "...", "message": "...", "code": N}, or the same
// object under "error" in a streamed answer).
std::string ErrorText(const json& doc) {
  // e points at the object that holds the texts, either doc itself or the one nested under
  // "error". With neither text present the whole object is dumped, so the cause still reaches the
  // message.
  const json* e = &doc;
  if (auto it = doc.find("error"); it != doc.end() && it->is_object()) e = &*it;
  if (auto it = e->find("message"); it != e->end() && it->is_string()) return it->get<std::string>();
  if (auto it = e->find("error"); it != e->end() && it->is_string()) return it->get<std::string>();
  return e->dump();
}

KeyHolder HolderFrom(const json& kv) {
  KeyHolder h;
  // Callers pass an entry etcd returned, so the key exists even when its lease is 0 (not attached
  // to one) or its value is left out.
  h.exists = true;
  h.lease = Int64Field(kv, "lease");
  if (auto it = kv.find("value"); it != kv.end() && it->is_string()) {
    auto [value, err] = Base64Decode(it->get<std::string>());
    // A value that does not decode is kept as received rather than failing the read.
    h.value = err ? it->get<std::string>() : value;
  }
  return h;
}

// Every socket the client opens is close-on-exec, so no daemon or watchdog inherits one.
curl_socket_t OpenCloexecSocket(void*, curlsocktype, struct curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// curl may deliver one answer in several pieces, hence the append. Returning anything but the full
// byte count would make curl abort the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes. The uint8_t casts keep bytes above
    // 0x7f from sign-extending into their neighbours where char is signed.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left: "a" (0x61) gives v = 0x610000, indexes 24 and 16, and so "YQ==".
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::pair<std::string, utils::Error> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return {"", utils::Error("base64 text of a length that is not a multiple of 4")};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts in the last group alone. For "YQ==" pad is 2, the two padded places add zero
    // bits, v is 0x610000 and one byte, "a", comes out.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; j++) {
      int d = j >= 4 - static_cast<size_t>(pad) ? 0 : DecodeChar(text[i + j]);
      if (d < 0) return {"", utils::Error("not a base64 text")};
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return {out, utils::Error()};
}

// One endpoint with its own curl handle, so its connection is kept between requests.
struct EtcdClient::Conn {
  std::string base;
  CURL* curl = nullptr;
};

EtcdClient::EtcdClient(std::vector<std::string> endpoints, Nanos timeout) : timeout_(timeout) {
  // Failed handles are tolerated: without multi_, perform() falls back to a plain blocking
  // transfer that cannot be interrupted, and post() skips an endpoint whose curl is null.
  multi_ = curl_multi_init();
  for (auto& e : endpoints) {
    auto c = std::make_unique<Conn>();
    c->base = std::move(e);
    c->curl = curl_easy_init();
    conns_.push_back(std::move(c));
  }
}

EtcdClient::~EtcdClient() {
  // The easy handles go before the multi handle; perform() has already detached them by the time
  // it returns.
  for (auto& c : conns_) {
    if (c->curl != nullptr) curl_easy_cleanup(c->curl);
  }
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void EtcdClient::SetInterrupt(int fd, std::function<bool()> on_ready) {
  interrupt_fd_ = fd;
  on_interrupt_ = std::move(on_ready);
}

int EtcdClient::perform(Conn& c) {
  CURL* curl = c.curl;
  CURLM* multi = static_cast<CURLM*>(multi_);
  if (multi == nullptr) return curl_easy_perform(curl);
  // The handle is attached for this one transfer. Failures of the multi interface are reported as
  // ordinary curl errors, so post() moves on to the next endpoint.
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_SEND_ERROR;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
        result = msg->data.result;
        done = true;
      }
    }
    // Checked before the wait, so an answer that is already complete is returned even if the
    // interrupt descriptor became readable meanwhile.
    if (done) break;
    // curl shortens this wait to its own next timer (the request's timeout included).
    struct curl_waitfd extra {interrupt_fd_, CURL_WAIT_POLLIN, 0};
    const unsigned n_extra = interrupt_fd_ >= 0 ? 1 : 0;
    if (curl_multi_poll(multi, n_extra ? &extra : nullptr, n_extra, 1000, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    // The callback decides whether readable input means stop. On false the loop goes on with the
    // same transfer.
    if (n_extra && (extra.revents & CURL_WAIT_POLLIN) != 0 && on_interrupt_ && on_interrupt_()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  // Also closes the connection of a transfer cut short, so no late answer is read as the next one's.
  curl_multi_remove_handle(multi, curl);
  return result;
}

const std::string& EtcdClient::CurrentEndpoint() const { return conns_[current_]->base; }

std::pair<std::string, utils::Error> EtcdClient::post(const std::string& path, const std::string& body,
                                                     Nanos give_up_at) {
  std::string failures;
  // Cleared up front so that the interrupted and failed returns below leave it false.
  answered_ = false;
  for (size_t tried = 0; tried < conns_.size(); tried++) {
    // Starts at the endpoint that answered last and wraps round: with three endpoints and current_
    // 2 the order is 2, 0, 1.
    size_t idx = (current_ + tried) % conns_.size();
    Conn& c = *conns_[idx];
    if (c.curl == nullptr) {
      failures += (failures.empty() ? "" : "; ") + c.base + ": no curl handle";
      continue;
    }
    std::string url = c.base + path;
    std::string answer;
    // timeout_ starts afresh for each endpoint tried, while give_up_at bounds the whole call.
    Nanos timeout = timeout_;
    if (give_up_at != 0) {
      timeout = std::min(timeout, give_up_at - BootNow());
      // Less than a millisecond would round down to 0 below, which curl takes as no timeout at
      // all. The loop ends here because the other endpoints have no time left either.
      if (timeout < kMillisecond) {
        failures += (failures.empty() ? "" : "; ") + c.base + ": no time left";
        break;
      }
    }
    long ms = static_cast<long>(timeout / kMillisecond);
    curl_easy_setopt(c.curl, CURLOPT_URL, url.c_str());
    // curl keeps this pointer without copying, so body must outlive the transfer. WRITEDATA
    // likewise points at this round's local answer, which is why it is set again each time.
    curl_easy_setopt(c.curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c.curl, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(c.curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(c.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.curl, CURLOPT_OPENSOCKETFUNCTION, OpenCloexecSocket);
    curl_easy_setopt(c.curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(c.curl, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = static_cast<CURLcode>(perform(c));
    // Returns without trying another endpoint, which would delay the stop.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return {"", utils::Error("interrupted")};
    long status = 0;
    curl_easy_getinfo(c.curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      failures += (failures.empty() ? "" : "; ") + c.base + ": " + curl_easy_strerror(rc);
      continue;
    }
    // Counts as a failed endpoint: current_ stays as it was, and the status and error text join
    // the collected failures.
    if (status >= 500) {
      auto [doc, perr] = ParseBody(answer);
      failures += (failures.empty() ? "" : "; ") + c.base + ": HTTP " + std::to_string(status) +
                  (perr ? "" : " " + ErrorText(doc));
      continue;
    }
    current_ = idx;
    answered_ = true;
    if (status != 200) {
      auto [doc, perr] = ParseBody(answer);
      // The body is returned along with the error because Revoke searches it.
      return {answer, utils::Error("etcd refused " + path + ": HTTP " + std::to_string(status) +
                                   (perr ? "" : " " + ErrorText(doc)))};
    }
    return {answer, utils::Error()};
  }
  return {"", utils::Error("no etcd endpoint answered: " + failures)};
}

std::pair<LeaseAnswer, utils::Error> EtcdClient::Grant(int ttl_seconds) {
  auto [body, err] = post("/v3/lease/grant", json{{"TTL", std::to_string(ttl_seconds)}, {"ID", "0"}}.dump());
  if (err) return {{}, err};
  auto [doc, perr] = ParseBody(body);
  if (perr) return {{}, perr};
  if (doc.contains("error")) return {{}, utils::Error("lease grant failed: " + ErrorText(doc))};
  LeaseAnswer a{Int64Field(doc, "ID"), Int64Field(doc, "TTL")};
  // Int64Field gives 0 for a missing or unreadable field, so this also catches an answer that
  // lacks the id or the TTL.
  if (a.id == 0 || a.ttl_seconds <= 0) return {{}, utils::Error("lease grant answered without a lease: " + body)};
  return {a, utils::Error()};
}

std::pair<LeaseAnswer, utils::Error> EtcdClient::KeepAlive(int64_t id) {
  auto [body, err] = post("/v3/lease/keepalive", json{{"ID", std::to_string(id)}}.dump());
  if (err) return {{}, err};
  // A streamed call: one {"result": ...} object per request sent, or {"error": ...}.
  auto [doc, perr] = ParseBody(body);
  if (perr) return {{}, perr};
  auto it = doc.find("result");
  if (it == doc.end() || !it->is_object()) return {{}, utils::Error("lease renewal failed: " + ErrorText(doc))};
  // For an expired lease the zero TTL is left out of the answer and Int64Field supplies the 0 that
  // callers test for.
  return {LeaseAnswer{Int64Field(*it, "ID"), Int64Field(*it, "TTL")}, utils::Error()};
}

utils::Error EtcdClient::Revoke(int64_t id, Nanos give_up_at) {
  auto [body, err] = post("/v3/lease/revoke", json{{"ID", std::to_string(id)}}.dump(), give_up_at);
  // Works because post() hands back the body of a refusal. After a transport failure the body is
  // empty, so the text cannot match and the error stands.
  if (err && body.find("lease not found") != std::string::npos) return utils::Error();
  return err;
}

std::pair<KeyHolder, utils::Error> EtcdClient::CreateIfAbsent(std::string_view key, std::string_view value, int64_t id) {
  std::string k = Base64Encode(key);
  // Compare, put and read run as one transaction, so two members cannot both create the key, and
  // the loser learns the holder from the same moment.
  json txn = {
      {"compare", json::array({{{"key", k}, {"target", "CREATE"}, {"result", "EQUAL"}, {"create_revision", "0"}}})},
      {"success", json::array({{{"request_put", {{"key", k}, {"value", Base64Encode(value)}, {"lease", std::to_string(id)}}}}})},
      {"failure", json::array({{{"request_range", {{"key", k}}}}})},
  };
  auto [body, err] = post("/v3/kv/txn", txn.dump());
  if (err) return {{}, err};
  auto [doc, perr] = ParseBody(body);
  if (perr) return {{}, perr};
  if (doc.contains("error")) return {{}, utils::Error("campaign failed: " + ErrorText(doc))};
  // Our own holder is built from the arguments, as a put returns no entry. A missing "succeeded"
  // means false, since the gateway omits such defaults.
  if (doc.value("succeeded", false)) return {KeyHolder{true, id, std::string(value)}, utils::Error()};
  const json responses = doc.value("responses", json::array());
  if (responses.empty()) return {KeyHolder{}, utils::Error()};
  const json range = responses[0].value("response_range", json::object());
  const json kvs = range.value("kvs", json::array());
  // No entry yields a default KeyHolder and no error, so callers must look at the holder as well
  // as the error.
  if (kvs.empty()) return {KeyHolder{}, utils::Error()};
  return {HolderFrom(kvs[0]), utils::Error()};
}

std::pair<KeyHolder, utils::Error> EtcdClient::Get(std::string_view key) {
  auto [body, err] = post("/v3/kv/range", json{{"key", Base64Encode(key)}}.dump());
  if (err) return {{}, err};
  auto [doc, perr] = ParseBody(body);
  if (perr) return {{}, perr};
  if (doc.contains("error")) return {{}, utils::Error("key read failed: " + ErrorText(doc))};
  const json kvs = doc.value("kvs", json::array());
  if (kvs.empty()) return {KeyHolder{}, utils::Error()};
  return {HolderFrom(kvs[0]), utils::Error()};
}

std::pair<bool, utils::Error> EtcdClient::DeleteIfLease(std::string_view key, int64_t id) {
  std::string k = Base64Encode(key);
  // The lease compare makes the delete miss a key that another member created after ours went:
  // a plain delete could remove the new owner's key while its daemon runs the line.
  json txn = {
      {"compare", json::array({{{"key", k}, {"target", "LEASE"}, {"result", "EQUAL"}, {"lease", std::to_string(id)}}})},
      {"success", json::array({{{"request_delete_range", {{"key", k}}}}})},
  };
  auto [body, err] = post("/v3/kv/txn", txn.dump());
  if (err) return {false, err};
  auto [doc, perr] = ParseBody(body);
  if (perr) return {false, perr};
  if (doc.contains("error")) return {false, utils::Error("owner key delete failed: " + ErrorText(doc))};
  // The compare did not hold, so nothing was deleted. That is a normal outcome and not an error.
  if (!doc.value("succeeded", false)) return {false, utils::Error()};
  const json responses = doc.value("responses", json::array());
  if (responses.empty()) return {false, utils::Error()};
  const json del = responses[0].value("response_delete_range", json::object());
  return {Int64Field(del, "deleted") > 0, utils::Error()};
}

std::pair<KeyRange, utils::Error> EtcdClient::RangePrefix(std::string_view prefix) {
  // The range's end is the prefix with its last byte raised by one (a last byte of 0xff would
  // need a carry; prefixes are texts the options checked, so none ends so).
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  // A single zero byte as range_end tells etcd to read to the end of the key space, used when no
  // byte is left to raise.
  json req = {{"key", Base64Encode(prefix)}, {"range_end", Base64Encode(end.empty() ? std::string(1, '\0') : end)}};
  auto [body, err] = post("/v3/kv/range", req.dump());
  if (err) return {{}, err};
  auto [doc, perr] = ParseBody(body);
  if (perr) return {{}, perr};
  if (doc.contains("error")) return {{}, utils::Error("range read failed: " + ErrorText(doc))};
  KeyRange r;
  r.revision = Int64Field(doc.value("header", json::object()), "revision");
  for (const json& kv : doc.value("kvs", json::array())) {
    auto [key, kerr] = Base64Decode(kv.value("key", std::string()));
    // One undecodable key fails the whole read, unlike a value, which HolderFrom keeps as raw
    // text. No partial list is returned.
    if (kerr) return {{}, utils::Error("range read answered with a bad key: " + kerr.message())};
    r.keys.push_back(KeyEntry{std::move(key), HolderFrom(kv)});
  }
  return {std::move(r), utils::Error()};
}

}  // namespace ha
