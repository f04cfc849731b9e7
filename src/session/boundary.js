// The one place where a failure of an event's work is caught: relay events
// and the user's actions alike. Each event names its own failure line and,
// where the user must know, what the screen then shows.

export const onFailure = (line, report = () => {}) => Object.freeze({ line, report });

// Wraps `work` so that nothing it does propagates to whoever raised the
// event. Asynchronous work answers a promise that always fulfils.
export function guarded(log, event, work, failure) {
  const unhandled = (error) => log.error(`Unhandled failure in ${event} handler:`, error);
  const fail = (error) => {
    if (!failure) {
      unhandled(error);
      return;
    }
    log.error(failure.line, error);
    try {
      failure.report(error);
    } catch (reportError) {
      unhandled(reportError);
    }
  };
  return (...args) => {
    try {
      const result = work(...args);
      if (result && typeof result.then === 'function') return result.then(undefined, fail);
    } catch (error) {
      fail(error);
    }
    return undefined;
  };
}
