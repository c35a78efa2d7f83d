// Desktop notifications and their two tones. Both switches start on; the application state
// sets them from config.json. Nothing here ever throws.
import { getBackend } from "../../backend";
import type { BackendFacade } from "../../backend/types";
import { markdownToPlainText } from "../../chat/markdownText";
import { nextTask } from "../../storage/nextTask";

export type SoundName = "done" | "attention";

export const NOTIFICATION_BODY_LIMIT = 140;

/** Tone start times in seconds and frequencies in Hz. */
export const ToneTable: Readonly<Record<SoundName, readonly { at: number; hz: number }[]>> = {
  done: [
    { at: 0, hz: 660 },
    { at: 0.12, hz: 880 },
  ],
  attention: [
    { at: 0, hz: 988 },
    { at: 0.16, hz: 988 },
  ],
};

let notificationsOn = true;
let soundsOn = true;
let audio: Promise<AudioContext> | undefined;

export function setNotificationsEnabled(on: boolean): void {
  notificationsOn = on;
}

export function setSoundsEnabled(on: boolean): void {
  soundsOn = on;
}

/** The body as plain text, cut to the limit with "…" as its last character. */
export function notificationBody(body: string): string {
  const plain = markdownToPlainText(body);
  return plain.length > NOTIFICATION_BODY_LIMIT ? `${plain.slice(0, NOTIFICATION_BODY_LIMIT - 1)}…` : plain;
}

/** The audio context the tones are scheduled on; tests pass a fake. */
export type ToneContext = Pick<
  AudioContext,
  "currentTime" | "state" | "resume" | "createOscillator" | "createGain" | "destination"
>;

export function scheduleTones(context: ToneContext, name: SoundName): void {
  const start = context.currentTime;
  for (const tone of ToneTable[name]) {
    const t = start + tone.at;
    const oscillator = context.createOscillator();
    const gain = context.createGain();
    oscillator.type = "sine";
    oscillator.frequency.value = tone.hz;
    gain.gain.setValueAtTime(0, t);
    gain.gain.linearRampToValueAtTime(0.18, t + 0.01);
    gain.gain.exponentialRampToValueAtTime(0.001, t + 0.28);
    oscillator.connect(gain).connect(context.destination);
    oscillator.start(t);
    oscillator.stop(t + 0.3);
  }
}

/**
 * The page's audio context, made in tasks of its own. The first sound of a page sets up the
 * engine's media libraries and then its audio output, which in one task held the page's thread
 * for 110-160 ms; asking the engine whether it plays a sound format sets up the libraries alone,
 * in a task before the one that makes the context. Neither runs in the caller's task (the end
 * of a turn, which has work of its own).
 */
async function openAudio(): Promise<AudioContext> {
  await nextTask();
  document.createElement("audio").canPlayType("audio/wav");
  await nextTask();
  return new AudioContext();
}

export function playSound(name: SoundName): void {
  if (!soundsOn || typeof AudioContext === "undefined") return;
  audio ??= openAudio();
  const opened = audio;
  opened
    .then(
      (context) => {
        if (context.state === "suspended") void context.resume().catch(() => undefined);
        scheduleTones(context, name);
      },
      () => {
        // No audio output: the notification goes on silently, and a later sound tries again.
        if (audio === opened) audio = undefined;
      },
    )
    .catch(() => undefined);
}

/**
 * Plays the sound (whatever the window's state) and, while the window is in the background,
 * shows a desktop notification. Never fails.
 */
export async function notifyUser(
  title: string,
  body: string,
  sound?: SoundName,
  facade?: Pick<BackendFacade, "inBackground" | "notify">,
): Promise<void> {
  try {
    if (sound) playSound(sound);
    if (!notificationsOn) return;
    const backend = facade ?? (await getBackend());
    if (!(await backend.inBackground())) return;
    await backend.notify(title, notificationBody(body));
  } catch {
    // A refused permission or a missing service shows nothing.
  }
}
