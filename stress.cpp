#include "stress.h"

#include <thread>

#include "db/dboperator.h"
#include "platform/panic.h"

void Orvell() {
  if (!db::Init("./db.json", db::DB_MongoDB)) platform::Panic("db init fail");
  doDbSetTestFunc();
}

std::vector<uint8_t> newUserData() { return std::vector<uint8_t>(18000, 0x61); }

void doDbSetTestFunc() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
