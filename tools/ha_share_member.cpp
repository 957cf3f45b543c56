#include "tools/ha_share_member.h"

#include <algorithm>
#include <map>

namespace ha {

namespace {
constexpr const char* kMembersDir = "/members/";
constexpr const char* kLinesDir = "/lines/";
}  // namespace

ShareMember::ShareMember(ShareStore* store, std::string prefix, std::string name)
    : store_(store), prefix_(std::move(prefix)), name_(std::move(name)) {}

std::string ShareMember::MemberKey(const std::string& prefix, const std::string& name) {
  return prefix + kMembersDir + name;
}

std::string ShareMember::OwnerKey(const std::string& prefix, const std::string& line_key) {
  return prefix + kLinesDir + line_key;
}

void ShareMember::SetLines(std::vector<SharedLine> lines) { lines_ = std::move(lines); }

std::pair<std::string, int> ShareMember::fileFor(const std::set<std::string>& keys) const {
  std::string text;
  int count = 0;
  for (const SharedLine& l : lines_) {
    if (keys.count(l.key) == 0) continue;
    for (int i = 0; i < l.copies; i++) {
      text += l.text;
      text += '\n';
      count++;
    }
  }
  return {text, count};
}

ShareRound ShareMember::Round(int64_t lease) {
  ShareRound r;
  auto [range, err] = store_->RangePrefix(prefix_ + "/");
  if (err) {
    r.err = err;
    return r;
  }
  const std::string members_at = prefix_ + kMembersDir;
  const std::string lines_at = prefix_ + kLinesDir;
  std::vector<std::string> members;
  bool me = false;
  std::map<std::string, KeyHolder> owners;
  for (const KeyEntry& e : range.keys) {
    if (e.key.starts_with(members_at)) {
      std::string name = e.key.substr(members_at.size());
      members.push_back(name);
      if (name == name_ && e.holder.lease == lease) me = true;
    } else if (e.key.starts_with(lines_at)) {
      owners[e.key.substr(lines_at.size())] = e.holder;
    }
  }
  r.members = static_cast<int>(members.size());
  // A key created by a request whose answer was lost is ours all the same.
  for (const auto& [key, holder] : owners) {
    if (holder.lease == lease) held_.insert(key);
  }
  for (const std::string& key : held_) {
    auto it = owners.find(key);
    if (it == owners.end() || it->second.lease != lease) {
      r.lost = true;
      r.err = utils::Error("the owner key of line " + key + " is no longer held by this lease");
      return r;
    }
  }
  // Without its own member key in the view this member is not one the others count: it may
  // not take anything, and gives up what it has.
  std::set<std::string> wanted;
  if (me) {
    for (std::string& k : KeysOf(lines_, members, name_)) wanted.insert(std::move(k));
  }
  // Give up: only lines the daemon does not run (it confirmed a load without them).
  for (auto it = held_.begin(); it != held_.end();) {
    if (wanted.count(*it) != 0 || running_.count(*it) != 0) {
      ++it;
      continue;
    }
    auto [deleted, derr] = store_->DeleteIfLease(OwnerKey(prefix_, *it), lease);
    if (derr) {
      r.err = derr;
      return r;
    }
    (void)deleted;  // gone already: the lease is checked at the next renewal
    it = held_.erase(it);
    r.given_up++;
  }
  // Take: lines that should be ours and that nobody holds.
  for (const std::string& key : wanted) {
    if (held_.count(key) != 0 || owners.count(key) != 0) continue;
    auto [holder, cerr] = store_->CreateIfAbsent(OwnerKey(prefix_, key), name_, lease);
    if (cerr) {
      r.err = cerr;
      break;  // the outcome is unknown: the next round's read shows whether the key is ours
    }
    if (holder.exists && holder.lease == lease) {
      held_.insert(key);
      r.taken++;
    }
  }
  std::set<std::string> target;
  for (const std::string& key : held_) {
    if (wanted.count(key) != 0) target.insert(key);
  }
  auto [text, count] = fileFor(target);
  // Also a changed number of copies of a line held already needs a write.
  if (target != running_ || text != running_text_) {
    r.write = true;
    r.file_text = std::move(text);
    r.file_lines = count;
    pending_ = std::move(target);
    pending_text_ = r.file_text;
  }
  return r;
}

void ShareMember::Confirmed() {
  if (!pending_) return;
  running_ = std::move(*pending_);
  running_text_ = std::move(pending_text_);
  pending_.reset();
}

void ShareMember::WriteFailed() {
  pending_.reset();
  pending_text_.clear();
}

void ShareMember::DaemonGone() {
  running_.clear();
  running_text_.clear();
  pending_.reset();
}

void ShareMember::LeaseGone() {
  held_.clear();
}

}  // namespace ha
