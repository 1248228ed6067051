// The Iceberg store's reading of what a Spark error is: the class named at the head of
// its text, as a Spark Connect client and py4j (a local session) give it.
#include "spark/retry.h"

#include <gtest/gtest.h>

namespace {

using orvane::spark::error_head;

TEST(ErrorHead, SparkConnectNamesTheClassInParentheses) {
  auto head = error_head(
      "(org.apache.iceberg.exceptions.ValidationException) Found conflicting files that can "
      "contain records matching ref(name=\"partition_key\") == \"s0\": [/w/a.parquet]\n\n"
      "JVM stacktrace:\norg.apache.iceberg.exceptions.ValidationException: Found ...");
  EXPECT_EQ(head.class_name, "org.apache.iceberg.exceptions.ValidationException");
  EXPECT_EQ(head.line.substr(0, 60),
            "(org.apache.iceberg.exceptions.ValidationException) Found co");
}

TEST(ErrorHead, Py4jNamesTheClassOnTheLineAfterItsOwn) {
  auto head = error_head(
      "An error occurred while calling o52.sql.\n"
      ": org.apache.iceberg.exceptions.CommitFailedException: Cannot commit orvane.t: metadata "
      "location w/00037.metadata.json has changed\n"
      "\tat org.apache.iceberg.jdbc.JdbcTableOperations.validateMetadataLocation(x.java:205)");
  EXPECT_EQ(head.class_name, "org.apache.iceberg.exceptions.CommitFailedException");
  EXPECT_EQ(head.line.substr(0, 54), "org.apache.iceberg.exceptions.CommitFailedException: C");
}

TEST(ErrorHead, ClassesNamedPastTheHeadAreNotItsOwn) {
  // A trace's causes, and a message that quotes a class's name.
  auto caused = error_head(
      "An error occurred while calling o9.sql.\n"
      ": org.apache.spark.SparkException: Job aborted.\n"
      "\tat org.apache.spark.sql.Dataset.collect(Dataset.scala:1)\n"
      "Caused by: org.apache.iceberg.exceptions.ValidationException: Found conflicting files");
  EXPECT_EQ(caused.class_name, "org.apache.spark.SparkException");
  auto quoted = error_head(
      "[UNRESOLVED_COLUMN.WITH_SUGGESTION] A column, variable, or function parameter with name "
      "`range_key` cannot be resolved. Did you mean one of the following? [`name`, "
      "`CommitFailedException`]. SQLSTATE: 42703; line 1 pos 107;\n'DeleteFromTable ...");
  EXPECT_EQ(quoted.class_name, "");
  EXPECT_EQ(error_head("").class_name, "");
  EXPECT_EQ(error_head("(unclosed").class_name, "");
}

}  // namespace
