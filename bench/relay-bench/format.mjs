// How figures are written in the reports and the progress lines.
export const fmtMs = (us) => (us == null ? 'n/a' : `${(us / 1000).toFixed(2)} ms`);
export const fmtInt = (n) => (n == null ? 'n/a' : Math.round(n).toLocaleString('en-US'));
export const fmtKib = (kib) => (kib == null ? 'n/a' : `${kib.toFixed(1)} KiB`);

// A run's steps on one line: `from` (a step's offered or sent rate) ->
// delivered/s (p99, relay cores), * where the step saturated.
export const stepsLine = (steps, from, separator) =>
  steps
    .map(
      (s) =>
        `${fmtInt(s[from])}->${fmtInt(s.delivered_per_s)} (${fmtMs(s.p99_us)}, ${s.relay_cores.toFixed(2)})${s.saturated ? '*' : ''}`,
    )
    .join(separator);

// x / y where both are known (and y is not 0), for the ratio columns.
export const ratio = (x, y) => (x && y ? x / y : null);
