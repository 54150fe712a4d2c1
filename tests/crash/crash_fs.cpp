/*
 * Models the files below a root as numbered nodes, records a trace of changes from the platform's
 * trace hook as steps on those nodes, and replays chosen subsets of that trace to build the trees
 * a crash may leave. read_tree, write_tree and flatten move a tree between disk, the model and a
 * path-to-content map. Recorder keeps a live copy of the tree, resolves each event's path to a
 * node under a mutex, and applies each step to that copy before storing it. covered marks which
 * steps of a prefix a later flush makes durable, crashes lists Crash cases from that, and
 * crash_tree replays one of them.
 */
#include "crash_fs.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform.h"
#include "support.h"

namespace fs = std::filesystem;

namespace crashfs {

namespace {

// Returns the node with this id, creating it with the given kind only when absent; an existing
// node keeps its kind whatever `dir` says.
Node &node_of(Tree *t, int id, bool dir) {
  auto it = t->nodes.find(id);
  if (it != t->nodes.end()) return it->second;
  Node &n = t->nodes[id];
  n.dir = dir;
  return n;
}

// Children are sorted before ids are handed out, so the same tree on disk always gets the same
// numbering.
void read_dir(Tree *t, int id, const fs::path &dir) {
  std::vector<fs::path> kids;
  for (const fs::directory_entry &e : fs::directory_iterator(dir)) kids.push_back(e.path());
  std::sort(kids.begin(), kids.end());
  for (const fs::path &p : kids) {
    const fs::file_status st = fs::symlink_status(p);
    // symlink_status does not follow links, so symlinks, like devices and sockets, are left out of
    // the model.
    if (!fs::is_directory(st) && !fs::is_regular_file(st)) continue;
    const int kid = t->next_id++;
    // The reference stays valid after the parent's entry is added below, since std::map never
    // moves its elements on insertion.
    Node &n = node_of(t, kid, fs::is_directory(st));
    t->nodes[id].entries[p.filename().string()] = kid;
    if (n.dir)
      read_dir(t, kid, p);
    else
      n.data = testsupport::read_all(p.string());
  }
}

void write_dir(const Tree &t, int id, const fs::path &dir) {
  for (const auto &[name, kid] : t.nodes.at(id).entries) {
    const Node &n = t.nodes.at(kid);
    const fs::path p = dir / name;
    if (n.dir) {
      fs::create_directory(p);
      write_dir(t, kid, p);
    } else {
      testsupport::write_all(p.string(), n.data);
    }
  }
}

void flatten_dir(const Tree &t, int id, const std::string &prefix,
                 std::map<std::string, std::string> *out, int depth) {
  // A directory moved below itself cannot happen in a file system; a depth
  // cap keeps a model that got it wrong from looping.
  if (depth > 64) return;
  for (const auto &[name, kid] : t.nodes.at(id).entries) {
    const Node &n = t.nodes.at(kid);
    const std::string p = prefix.empty() ? name : prefix + "/" + name;
    (*out)[p] = n.dir ? std::string("d") : "f" + n.data;
    if (n.dir) flatten_dir(t, kid, p, out, depth + 1);
  }
}

void trace_hook(const plat_trace_event *ev, void *arg) {
  static_cast<Recorder *>(arg)->on_event(ev);
}

bool is_flush(StepKind k) { return k == SYNC || k == DIRSYNC; }

}  // namespace

Tree read_tree(const std::string &root) {
  Tree t;
  read_dir(&t, 0, root);
  return t;
}

void write_tree(const Tree &t, const std::string &root) {
  fs::create_directories(root);
  write_dir(t, 0, root);
}

std::map<std::string, std::string> flatten(const Tree &t) {
  std::map<std::string, std::string> out;
  flatten_dir(t, 0, "", &out, 0);
  return out;
}

// keep_bytes limits how many bytes of a WRITE land; e.g. data "abcdef" at offset 10 with
// keep_bytes 3 on an empty file grows it to 13 bytes, NUL-filled, with "abc" at 10..12.
void apply_step(Tree *t, const Step &s, size_t keep_bytes) {
  switch (s.kind) {
    case ADD: {
      node_of(t, s.node, s.new_dir);
      node_of(t, s.dir, true).entries[s.name] = s.node;
      break;
    }
    case DROP: {
      Node &d = node_of(t, s.dir, true);
      auto it = d.entries.find(s.name);
      // The name is dropped only while it still names this node; if a lost earlier step left
      // another node there, that node stays.
      if (it != d.entries.end() && it->second == s.node) d.entries.erase(it);
      break;
    }
    case MOVE: {
      Node &from = node_of(t, s.dir, true);
      auto it = from.entries.find(s.name);
      if (it != from.entries.end() && it->second == s.node) from.entries.erase(it);
      // The node is there even when the step that made it was lost.
      node_of(t, s.node, s.new_dir);
      // Assigning the destination name replaces whatever node it held, as a rename over an
      // existing name does.
      node_of(t, s.dir2, true).entries[s.name2] = s.node;
      break;
    }
    case WRITE: {
      Node &n = node_of(t, s.node, false);
      const size_t len = std::min(keep_bytes, s.data.size());
      const size_t at = static_cast<size_t>(s.offset);
      // A write past the end fills the gap with NUL bytes, as a sparse write reads back.
      if (n.data.size() < at + len) n.data.resize(at + len, '\0');
      memcpy(&n.data[at], s.data.data(), len);
      break;
    }
    case TRUNCATE:
      // The offset is the new size: the file shrinks or grows with NUL bytes.
      node_of(t, s.node, false).data.resize(static_cast<size_t>(s.offset), '\0');
      break;
    // Flushes change no bytes or names; they matter only to covered.
    case SYNC:
    case DIRSYNC:
      break;
  }
}

Recorder::Recorder(const Tree &start, const std::string &root) : live_(start), root_(root) {}

// Removing the hook here keeps the platform from calling into a destroyed Recorder.
Recorder::~Recorder() { stop(); }

void Recorder::start() { plat_test_trace(trace_hook, this); }

void Recorder::stop() { plat_test_trace(nullptr, nullptr); }

void Recorder::note(const std::string &what) { problems_ += what + "\n"; }

// Turns an absolute path into one relative to root_: with root "/s", "/s/d/x" gives "d/x", "/s"
// gives "", and "/sx" is rejected because the character after the root is not '/'.
bool Recorder::rel_of(const char *path, std::string *rel) const {
  if (path == nullptr) return false;
  const std::string p = path;
  if (p == root_) {
    *rel = "";
    return true;
  }
  if (p.size() <= root_.size() || p.compare(0, root_.size(), root_) != 0 ||
      p[root_.size()] != '/')
    return false;
  *rel = p.substr(root_.size() + 1);
  return true;
}

// Walks the path one component at a time from node 0 through live_; empty and "." components are
// skipped, so "a//b" and "./a" resolve like "a/b" and "a".
bool Recorder::lookup(const std::string &rel, int *node) const {
  int at = 0;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t cut = rel.find('/', pos);
    if (cut == std::string::npos) cut = rel.size();
    const std::string part = rel.substr(pos, cut - pos);
    pos = cut + 1;
    if (part.empty() || part == ".") continue;
    const Node &n = live_.nodes.at(at);
    auto it = n.entries.find(part);
    // Fails on a missing name or on a component that is a file rather than a directory.
    if (!n.dir || it == n.entries.end()) return false;
    at = it->second;
  }
  *node = at;
  return true;
}

// Splits off the last component: "d/x" gives the node of "d" and "x", a bare "x" gives the root
// and "x".
bool Recorder::parent_of(const std::string &rel, int *dir, std::string *name) const {
  const size_t cut = rel.rfind('/');
  *name = cut == std::string::npos ? rel : rel.substr(cut + 1);
  return lookup(cut == std::string::npos ? std::string() : rel.substr(0, cut), dir);
}

void Recorder::apply(const Step &s) {
  // Applying to live_ first lets later events in the same trace resolve paths against the changed
  // tree.
  apply_step(&live_, s);
  steps_.push_back(s);
}

void Recorder::on_event(const void *event) {
  // Events may arrive from several threads; the lock keeps live_, streams_ and steps_ consistent.
  std::lock_guard<std::mutex> hold(mutex_);
  const plat_trace_event *ev = static_cast<const plat_trace_event *>(event);
  std::string rel, rel2, name;
  Step s{};
  switch (ev->kind) {
    case PLAT_TRACE_OPEN: {
      if (!rel_of(ev->path, &rel)) return;
      // Only an opening with 'w', 'a' or '+' in its mode may create a missing file.
      const bool writes = strpbrk(ev->mode, "wa+") != nullptr;
      int node = -1;
      if (!lookup(rel, &node)) {
        if (!writes || !parent_of(rel, &s.dir, &name)) {
          note("open of an unknown file: " + rel);
          return;
        }
        s.kind = ADD;
        s.node = node = live_.next_id++;
        s.name = name;
        s.text = "create " + rel;
        apply(s);
      } else if (ev->mode[0] == 'w') {
        s.kind = TRUNCATE;
        s.node = node;
        s.offset = 0;
        s.text = "truncate " + rel + " to 0 (open)";
        apply(s);
      }
      // The stream is tied to the node, so its later writes follow the file through renames.
      streams_[ev->stream] = Stream{node, ev->mode[0] == 'a'};
      return;
    }
    case PLAT_TRACE_WRITE:
    case PLAT_TRACE_COPY: {
      auto it = streams_.find(ev->stream);
      // Streams opened outside the root were never entered in streams_, so their events are
      // ignored.
      if (it == streams_.end()) return;
      s.kind = WRITE;
      s.node = it->second.node;
      // Append streams write at the node's current end in the model rather than at the offset the
      // event reports.
      s.offset = it->second.append ? static_cast<int64_t>(live_.nodes.at(s.node).data.size())
                                   : ev->offset;
      if (ev->kind == PLAT_TRACE_WRITE) {
        s.data.assign(static_cast<const char *>(ev->data), static_cast<size_t>(ev->len));
      } else {
        s.data.resize(static_cast<size_t>(ev->len));
        // A copy carries no bytes in the event; they are read back from the source at
        // source_offset, and a short read is noted as a problem.
        const int64_t n = plat_pread(ev->source, s.data.data(), s.data.size(), ev->source_offset);
        if (n != static_cast<int64_t>(s.data.size())) note("copied bytes cannot be read back");
      }
      s.text = "write " + std::to_string(s.data.size()) + " bytes at " + std::to_string(s.offset) +
               " of node " + std::to_string(s.node);
      apply(s);
      return;
    }
    case PLAT_TRACE_TRUNCATE: {
      auto it = streams_.find(ev->stream);
      if (it == streams_.end()) return;
      s.kind = TRUNCATE;
      s.node = it->second.node;
      s.offset = ev->offset;
      s.text = "truncate node " + std::to_string(s.node) + " to " + std::to_string(s.offset);
      apply(s);
      return;
    }
    case PLAT_TRACE_SYNC: {
      auto it = streams_.find(ev->stream);
      if (it == streams_.end()) return;
      s.kind = SYNC;
      s.node = it->second.node;
      s.text = "sync node " + std::to_string(s.node);
      apply(s);
      return;
    }
    case PLAT_TRACE_CLOSE:
      streams_.erase(ev->stream);
      return;
    case PLAT_TRACE_MKDIR:
      if (!rel_of(ev->path, &rel)) return;
      if (!parent_of(rel, &s.dir, &name)) {
        note("mkdir in an unknown directory: " + rel);
        return;
      }
      s.kind = ADD;
      s.new_dir = true;
      s.node = live_.next_id++;
      s.name = name;
      s.text = "mkdir " + rel;
      apply(s);
      return;
    case PLAT_TRACE_RMDIR:
    case PLAT_TRACE_REMOVE:
      if (!rel_of(ev->path, &rel)) return;
      // The node is recorded so the replayed DROP removes the name only while it still names that
      // node.
      if (!parent_of(rel, &s.dir, &name) || !lookup(rel, &s.node)) {
        note("removal of an unknown name: " + rel);
        return;
      }
      s.kind = DROP;
      s.name = name;
      s.text = (ev->kind == PLAT_TRACE_RMDIR ? "rmdir " : "remove ") + rel;
      apply(s);
      return;
    case PLAT_TRACE_RENAME:
      if (!rel_of(ev->path, &rel) || !rel_of(ev->path2, &rel2)) return;
      if (!lookup(rel, &s.node) || !parent_of(rel, &s.dir, &s.name) ||
          !parent_of(rel2, &s.dir2, &s.name2)) {
        note("rename of an unknown name: " + rel + " -> " + rel2);
        return;
      }
      s.kind = MOVE;
      // The kind is kept so a replay can still create the node correctly when the step that made
      // it was lost.
      s.new_dir = live_.nodes.at(s.node).dir;
      s.text = "rename " + rel + " -> " + rel2;
      apply(s);
      return;
    case PLAT_TRACE_DIRSYNC:
      if (!rel_of(ev->path, &rel)) return;
      // The synced directory's node goes into s.node, which covered matches against the dir of ADD
      // and DROP and the dir2 of MOVE.
      if (!lookup(rel, &s.node)) {
        note("sync of an unknown directory: " + rel);
        return;
      }
      s.kind = DIRSYNC;
      s.text = "sync directory " + (rel.empty() ? std::string(".") : rel);
      apply(s);
      return;
  }
}

// Scans the prefix backwards, collecting the nodes flushed later. For create in d, write n, sync
// n, rename into d, sync d: prefix 5 covers all five; prefix 4 covers only the write and the sync,
// leaving create and rename uncovered.
std::vector<bool> covered(const std::vector<Step> &steps, size_t prefix) {
  std::vector<bool> out(prefix, false);
  std::set<int> synced, dir_synced;
  for (size_t i = prefix; i-- > 0;) {
    const Step &s = steps[i];
    switch (s.kind) {
      case SYNC: synced.insert(s.node); out[i] = true; break;
      case DIRSYNC: dir_synced.insert(s.node); out[i] = true; break;
      case WRITE:
      case TRUNCATE: out[i] = synced.count(s.node) > 0; break;
      case ADD:
      case DROP: out[i] = dir_synced.count(s.dir) > 0; break;
      // A move counts as covered only by a flush of the directory it moves into.
      case MOVE: out[i] = dir_synced.count(s.dir2) > 0; break;
    }
  }
  return out;
}

// Steps at or past c.prefix are ignored; a torn write keeps half its bytes rounded down, so a
// 9-byte "new bytes" keeps "new ".
Tree crash_tree(const Tree &start, const std::vector<Step> &steps, const Crash &c) {
  Tree t = start;
  for (size_t i = 0; i < c.prefix && i < steps.size(); i++) {
    if (is_flush(steps[i].kind) || c.lost.count(i)) continue;
    apply_step(&t, steps[i], c.torn.count(i) ? steps[i].data.size() / 2 : SIZE_MAX);
  }
  return t;
}

std::string Crash::describe(const std::vector<Step> &steps) const {
  std::ostringstream o;
  o << "crash after step " << prefix << " of " << steps.size();
  // Step numbers are shown from 1, so "lost 4" is index 3.
  if (prefix > 0) o << " (" << steps[prefix - 1].text << ")";
  for (size_t i : lost) o << "; lost " << i + 1 << ": " << steps[i].text;
  for (size_t i : torn) o << "; torn " << i + 1 << ": " << steps[i].text;
  return o.str();
}

std::vector<Crash> crashes(const std::vector<Step> &steps, size_t budget, uint32_t seed) {
  std::vector<Crash> out;
  const size_t n = steps.size();
  // Every prefix whole, then with everything uncovered lost (the crash
  // right after the operation returned, first).
  std::vector<size_t> order;
  // Prefixes run from n down to 0, so the whole trace is tried first; for n = 3 the order is 3, 2,
  // 1, 0.
  for (size_t p = n + 1; p-- > 0;) order.push_back(p);
  for (size_t p : order) out.push_back(Crash{p, {}, {}});
  for (size_t p : order) {
    const std::vector<bool> cov = covered(steps, p);
    Crash c{p, {}, {}};
    for (size_t i = 0; i < p; i++)
      if (!cov[i]) c.lost.insert(i);
    // A prefix with nothing uncovered would repeat its whole case, so it adds nothing here.
    if (!c.lost.empty()) out.push_back(c);
  }
  // Each uncovered step lost alone, each uncovered write torn alone.
  for (size_t p : order) {
    const std::vector<bool> cov = covered(steps, p);
    for (size_t i = 0; i < p; i++) {
      if (cov[i]) continue;
      out.push_back(Crash{p, {i}, {}});
      // Only writes longer than one byte are torn, since half of one byte is no bytes.
      if (steps[i].kind == WRITE && steps[i].data.size() > 1) out.push_back(Crash{p, {}, {i}});
    }
  }
  // Random choices among the uncovered steps of random prefixes.
  std::mt19937 rng(seed);
  // The list is not cut to budget here; this part alone adds budget * 4 crashes, each over a
  // prefix of 1..n steps.
  for (size_t k = 0; k < budget * 4 && n > 0; k++) {
    const size_t p = 1 + rng() % n;
    const std::vector<bool> cov = covered(steps, p);
    Crash c{p, {}, {}};
    for (size_t i = 0; i < p; i++) {
      if (cov[i]) continue;
      // r takes one value, so each uncovered step is lost with chance 1/4, torn (if it is a write
      // longer than one byte) with chance 1/4, never both.
      const uint32_t r = rng() % 4;
      if (r == 0) c.lost.insert(i);
      if (r == 1 && steps[i].kind == WRITE && steps[i].data.size() > 1) c.torn.insert(i);
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace crashfs
