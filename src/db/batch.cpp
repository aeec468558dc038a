#include "db/batch.hpp"

#include <sqlite3.h>

namespace quenza::sql {

BatchWriter::BatchWriter(Connection& c) : m_c(c) {
  m_c.exec("BEGIN IMMEDIATE");
  m_open = true;
}

BatchWriter::~BatchWriter() {
  if (!m_open || !in_transaction()) return;
  // Nothing of the batch was committed; the failure that led here is the
  // one the caller sees.
  sqlite3_exec(m_c.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

bool BatchWriter::in_transaction() const { return sqlite3_get_autocommit(m_c.handle()) == 0; }

Expected<void> BatchWriter::run(std::function<void()> unit) {
  if (m_lost) {
    // Without the batch's transaction the unit commits by itself.
    Expected<void> alone = attempt([&] { m_c.transaction(unit, true); });
    if (alone) m_done.push_back(std::move(unit));
    return alone;
  }
  Expected<void> one = attempt([&] {
    m_c.exec("SAVEPOINT batch_unit");
    unit();
    m_c.exec("RELEASE batch_unit");
  });
  if (one) {
    m_done.push_back(std::move(unit));
    return one;
  }
  if (in_transaction()) {
    // The unit's own writes go; the batch goes on.
    Expected<void> undone = attempt([&] {
      m_c.exec("ROLLBACK TO batch_unit");
      m_c.exec("RELEASE batch_unit");
    });
    if (undone) return one;
  }
  // SQLite ended the transaction with the failure: the units before this
  // one are gone too and are written again, each on its own.
  m_lost = true;
  std::vector<std::function<void()>> before = std::move(m_done);
  m_done.clear();
  for (auto& earlier : before)
    if (Expected<void> again = run(std::move(earlier)); !again) return again;
  return one;
}

Expected<void> BatchWriter::finish() {
  if (!m_open) return {};
  m_open = false;
  if (m_lost) return {};
  Expected<void> committed = attempt([&] { m_c.exec("COMMIT"); });
  if (committed) return committed;
  if (in_transaction()) sqlite3_exec(m_c.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  std::vector<std::function<void()>> units = std::move(m_done);
  m_done.clear();
  m_lost = true;
  for (auto& unit : units)
    if (Expected<void> again = run(std::move(unit)); !again) return again;
  return {};
}

}  // namespace quenza::sql
