// The output channel of a headless job. Every text joins one promise chain, so the lines
// reach the console in the order they were written; a failed write is skipped and the chain
// goes on.

export interface JobOutput {
  /** Standard output. */
  out(text: string): void;
  /** Standard error. */
  err(text: string): void;
}

export type JobStream = "stdout" | "stderr";

export interface JobOutputChannel extends JobOutput {
  /** Settles once every text written so far has been handed on (or failed). */
  settled(): Promise<void>;
}

export function createJobOutput(write: (stream: JobStream, text: string) => Promise<unknown>): JobOutputChannel {
  let chain: Promise<void> = Promise.resolve();
  const append = (stream: JobStream, text: string) => {
    chain = chain
      .then(() => write(stream, text))
      .then(
        () => undefined,
        () => undefined,
      );
  };
  return {
    out: (text) => append("stdout", text),
    err: (text) => append("stderr", text),
    settled: () => chain,
  };
}

/** The text with a line break added unless it already ends with one. */
export function asLine(text: string): string {
  return text.endsWith("\n") ? text : `${text}\n`;
}
