export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it holds; fails after `timeoutMs`.
export async function until(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}
