#pragma once
// The runtime kit in one include: tasks, the runtime, time, blocking work,
// hand-over cells, the asynchronous mutex, task sets, byte streams and the
// duplex pipe.
#include "rt/blocking.h"
#include "rt/duplex.h"
#include "rt/runtime.h"
#include "rt/stream.h"
#include "rt/sync.h"
#include "rt/task.h"
#include "rt/task_set.h"
#include "rt/time.h"
