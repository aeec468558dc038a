// Many units' writes in one transaction: a failing unit loses only its own
// rows, and when SQLite ends the transaction under the batch the units run
// again, each committed alone.
#include "db/batch.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace quenza::sql {
namespace {

using testing::TempDir;

class Batch : public ::testing::Test {
 protected:
  Batch() : c(Connection::open(dir / "batch.db")) {
    c.exec("CREATE TABLE t (x INTEGER)");
    // A row 3 is refused, as a failing statement of one unit would be.
    c.exec("CREATE TRIGGER no_three BEFORE INSERT ON t WHEN NEW.x = 3 BEGIN SELECT RAISE(ABORT, 'three refused'); END");
  }
  std::vector<int> rows() {
    std::vector<int> out;
    auto st = c.prepare("SELECT x FROM t ORDER BY x");
    while (st.step()) out.push_back(static_cast<int>(st.get_int(0).value_or(-1)));
    return out;
  }
  std::function<void()> insert(int x) {
    return [this, x] { c.prepare("INSERT INTO t VALUES (?1)").bind_all(static_cast<std::int64_t>(x)).run(); };
  }
  TempDir dir;
  Connection c;
};

TEST_F(Batch, AFailingUnitLosesOnlyItsOwnRows) {
  BatchWriter batch(c);
  for (int x : {1, 2}) EXPECT_TRUE(batch.run(insert(x)));
  auto two_rows = [this] {
    insert(4)();
    insert(3)();
  };
  Expected<void> failed = batch.run(two_rows);
  ASSERT_FALSE(failed);
  EXPECT_NE(std::string(failed.error().what()).find("three refused"), std::string::npos);
  EXPECT_TRUE(batch.run(insert(5)));
  EXPECT_TRUE(batch.finish());
  EXPECT_EQ(rows(), (std::vector<int>{1, 2, 5}));
}

TEST_F(Batch, UnitsRunAgainWhenTheTransactionIsEndedUnderTheBatch) {
  BatchWriter batch(c);
  for (int x : {1, 2}) EXPECT_TRUE(batch.run(insert(x)));
  // What a full disk does: SQLite rolls the whole transaction back.
  auto ended = [this] {
    c.exec("ROLLBACK");
    insert(3)();
  };
  EXPECT_FALSE(batch.run(ended));
  EXPECT_TRUE(batch.run(insert(6)));
  EXPECT_TRUE(batch.finish());
  EXPECT_EQ(rows(), (std::vector<int>{1, 2, 6}));
}

TEST_F(Batch, NothingStaysWithoutFinish) {
  {
    BatchWriter batch(c);
    EXPECT_TRUE(batch.run(insert(1)));
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(c.prepare("BEGIN").run() >= 0);  // no transaction left open
  c.exec("ROLLBACK");
}

}  // namespace
}  // namespace quenza::sql
