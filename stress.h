// The stress harness: the entry's run function and the workers that make
// the load.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

// Brings the database layer up from ./db.json, then runs the load for ever;
// ends the process with "db init fail" when start-up fails.
void Orvell();

// Starts the workers one after another and then waits for ever.
[[noreturn]] void doDbSetTestFunc();

// A fresh payload: 18000 bytes of 'a'.
std::vector<uint8_t> newUserData();
