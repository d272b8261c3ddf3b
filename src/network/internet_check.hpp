#pragma once

#include <atomic>

namespace damvex {

// The last internet check reached the internet; written by the internet-check thread only.
extern std::atomic<bool> internet_connectivity;

}  // namespace damvex
