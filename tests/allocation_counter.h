// Counts every allocation of the test program (global operator new and
// malloc-free paths through it), so that a test can show that a stretch of
// code allocates nothing.
#pragma once

/// Allocations through the global operator new since the program started.
long AllocationCount();
