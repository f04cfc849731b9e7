// Progress and problems go to standard error; the figures alone to standard output.
export const log = (text) => process.stderr.write(`relay-bench: ${text}\n`);
