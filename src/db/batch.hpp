#pragma once
#include <cstddef>
#include <functional>
#include <vector>

#include "db/sqlite.hpp"
#include "util/expected.hpp"

namespace quenza::sql {

// The writes of many units (an extract, a topic, a file's row) in one
// transaction, each unit in a savepoint, so that the commit and its sync are
// shared while a failing unit still loses only its own rows:
//   BatchWriter batch(c);
//   for (...) if (Expected<void> one = batch.run(unit); !one) { ... stop ... }
//   Expected<void> done = batch.finish();
// When SQLite ends the transaction by itself (a full disk, an I/O error) or
// the commit fails, `finish` runs every unit that had succeeded again, each
// in a transaction of its own, so that a failure costs what it cost with one
// commit per unit. A unit must therefore give the same writes when run again
// and leave its results to be read after `finish`.
class BatchWriter {
 public:
  explicit BatchWriter(Connection& c);
  BatchWriter(const BatchWriter&) = delete;
  // Rolls back what `finish` did not commit.
  ~BatchWriter();

  // Runs `unit` in a savepoint of the batch; its failure leaves none of its
  // writes and is returned.
  Expected<void> run(std::function<void()> unit);
  // Commits the batch (see above); the first failure of a unit run again is
  // returned, the units after it are not run.
  Expected<void> finish();

 private:
  bool in_transaction() const;
  Connection& m_c;
  bool m_lost = false;  // the transaction was ended under the batch
  bool m_open = false;
  std::vector<std::function<void()>> m_done;
};

}  // namespace quenza::sql
