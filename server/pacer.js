'use strict';
// Work that would hold the main thread for long, such as a listing of every tag written to a
// client, is cut into steps. The pacer runs the waiting steps in turn, one step per task and
// round, for at most `budgetMs` of each event-loop turn, so that reports, timers and other
// requests are served between turns however many such tasks there are.

const { performance } = require('node:perf_hooks');

class Pacer {
  // budgetMs: main-thread time given to the tasks per event-loop turn (ms).
  constructor({ budgetMs = 2 } = {}) {
    this.budgetMs = budgetMs;
    this.queue = [];
    this.scheduled = false;
  }

  // Queues a task: task.step() does a bounded piece of work and returns true while it has
  // more to do at once. A task that must wait (for a client to read) returns false and is
  // added again when it may go on; a task whose step throws is dropped (task.fail(error)).
  add(task) {
    this.queue.push(task);
    this.schedule();
  }

  get waiting() {
    return this.queue.length;
  }

  schedule() {
    if (this.scheduled || this.queue.length === 0) return;
    this.scheduled = true;
    setImmediate(() => this.turn());
  }

  turn() {
    this.scheduled = false;
    const end = performance.now() + this.budgetMs;
    while (this.queue.length > 0 && performance.now() < end) {
      const task = this.queue.shift();
      let more = false;
      try {
        more = task.step();
      } catch (e) {
        if (task.fail) task.fail(e);
      }
      if (more) this.queue.push(task);
    }
    this.schedule();
  }

  // Forgets every waiting task (at stop).
  clear() {
    this.queue.length = 0;
  }
}

module.exports = { Pacer };
