// crash_fs.h - what a crash may leave of a store: a model of the files below
// a root, the trace of one operation's changes recorded at the platform seam
// (plat_test_trace), and the states a crash may leave of that trace.
//
// The model keeps files and directories as numbered nodes, a directory
// holding names of nodes, so that a rename moves a node and a write goes to
// the node a stream has open, whatever its name is now. A recorded trace is
// a list of steps on nodes:
//   data steps   (write, truncate) change one file's bytes;
//   name steps   (add, drop, move) change a directory's names;
//   flush steps  (file sync, directory sync) make earlier steps durable.
// What a crash keeps (the rules of a file system that flushes only what it
// is asked to): a crash after the first k steps keeps every step before it
// that a later flush among them covers (a data step by a sync of its file,
// a name step by a sync of its directory, a move by a sync of the directory
// it moves into) and any part of the others: each may be lost, and a write
// may keep only its first bytes. Steps are kept or lost independently of
// one another, except where a flush covers them.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace crashfs {

struct Node {
  bool dir = false;
  std::string data;                     // a file's bytes
  std::map<std::string, int> entries;   // a directory's names
};

// The files below one root; node 0 is the root.
struct Tree {
  std::map<int, Node> nodes;
  int next_id = 1;
  Tree() { nodes[0].dir = true; }
};

// Reads the directory tree below `root` (regular files and directories).
Tree read_tree(const std::string &root);
// Writes the tree below `root`, which must not exist yet.
void write_tree(const Tree &t, const std::string &root);
// Every path of the tree ("" for the root) with "d" for a directory or the
// file's bytes; for comparisons and to tell states apart.
std::map<std::string, std::string> flatten(const Tree &t);

enum StepKind { ADD, DROP, MOVE, WRITE, TRUNCATE, SYNC, DIRSYNC };

struct Step {
  StepKind kind;
  int node = -1;         // the file or directory concerned (ADD, DROP, MOVE, WRITE, ...)
  bool new_dir = false;  // ADD, MOVE: the node is a directory
  int dir = -1;          // ADD, DROP: the directory; MOVE: from
  std::string name;      // ADD, DROP: the name; MOVE: from
  int dir2 = -1;         // MOVE: to
  std::string name2;     // MOVE: to
  int64_t offset = 0;    // WRITE: where; TRUNCATE: the size
  std::string data;      // WRITE
  std::string text;      // the step as it was recorded, for reports
};

// Records the seam's changes below `root` while installed, applying each to
// a live copy of the tree (which must equal the files below root when the
// recording starts) so that every path is resolved to its node.
class Recorder {
 public:
  Recorder(const Tree &start, const std::string &root);
  ~Recorder();
  void start();  // installs the trace hook
  void stop();   // removes it
  const std::vector<Step> &steps() const { return steps_; }
  const Tree &live() const { return live_; }
  // Changes below the root the model could not follow ("" when none).
  const std::string &problems() const { return problems_; }

  // One event of the seam (a plat_trace_event). The operation may run on
  // several threads (gc sweeps with a few): events are taken one at a time.
  void on_event(const void *event);

 private:
  struct Stream {
    int node;
    bool append;
  };
  bool rel_of(const char *path, std::string *rel) const;
  bool lookup(const std::string &rel, int *node) const;
  bool parent_of(const std::string &rel, int *dir, std::string *name) const;
  void apply(const Step &s);
  void note(const std::string &what);

  Tree live_;
  std::string root_;
  std::vector<Step> steps_;
  std::map<FILE *, Stream> streams_;
  std::string problems_;
  std::mutex mutex_;
};

// Applies one step to a tree (a step whose names no longer fit, because an
// earlier one was lost, does what still makes sense).
void apply_step(Tree *t, const Step &s, size_t keep_bytes = SIZE_MAX);

// One state a crash may leave: the first `prefix` steps, each of them kept
// whole, lost (`lost`) or, for a write, cut to its first half (`torn`).
struct Crash {
  size_t prefix = 0;
  std::set<size_t> lost;
  std::set<size_t> torn;
  std::string describe(const std::vector<Step> &steps) const;
};

// Which steps of the first `prefix` a later flush among them covers.
std::vector<bool> covered(const std::vector<Step> &steps, size_t prefix);
// The tree a crash leaves.
Tree crash_tree(const Tree &start, const std::vector<Step> &steps, const Crash &c);

// The crashes to check of a trace, at most `budget` of them, in this order:
// for every prefix, all steps kept and every uncovered one lost; for every
// prefix, each uncovered step lost alone and each uncovered write torn
// alone; then random choices (seeded by `seed`) of lost and torn steps.
std::vector<Crash> crashes(const std::vector<Step> &steps, size_t budget, uint32_t seed);

}  // namespace crashfs
