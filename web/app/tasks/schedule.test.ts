import { afterAll, describe, expect, it } from "vitest";
import { HOUR_MS, isTaskDue, newTaskDraft, nextRunAfter, nextRunOnSave, occurrenceAt, withinEnd } from "./schedule";
import type { RepeatKind, ScheduledTask } from "./taskRecord";

// Local times are read in a zone with daylight saving: 2025-03-30 has 23 hours and
// 2025-10-26 has 25 in Rome. Set while the file loads, since the tables are built then.
const savedTz = process.env.TZ;
process.env.TZ = "Europe/Rome";
afterAll(() => {
  if (savedTz === undefined) delete process.env.TZ;
  else process.env.TZ = savedTz;
});

/** Local time in Rome: "2025-03-28 08:00". */
const at = (text: string) => {
  const [date, time = "00:00"] = text.split(" ");
  const [y, mo, d] = date.split("-").map(Number);
  const [h, mi] = time.split(":").map(Number);
  return new Date(y, mo - 1, d, h, mi).getTime();
};
const local = (ms: number | undefined) => {
  if (ms === undefined) return undefined;
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
};

function task(
  repeat: RepeatKind,
  start: string,
  every = 1,
  end?: string,
): Pick<ScheduledTask, "startAt" | "repeat" | "every" | "endAt"> {
  return { repeat, startAt: at(start), every, endAt: end === undefined ? undefined : at(end) };
}

describe("occurrences", () => {
  it.each([
    ["minutes", 15, 3, "2025-03-28 09:45"],
    ["hours", 2, 2, "2025-03-28 13:00"],
    ["days", 1, 3, "2025-03-31 09:00"],
    ["weeks", 2, 1, "2025-04-11 09:00"],
    // An unknown unit counts as days; a zero step counts as one.
    ["yearly" as RepeatKind, 0, 2, "2025-03-30 09:00"],
  ] as const)("%s every %i, occurrence %i", (repeat, every, k, expected) => {
    expect(local(occurrenceAt(task(repeat as RepeatKind, "2025-03-28 09:00", every), k))).toBe(expected);
  });

  it("a daily task keeps its local time across both changes of clock; an hourly one keeps fixed steps", () => {
    const daily = task("days", "2025-03-29 08:00");
    expect(occurrenceAt(daily, 1) - occurrenceAt(daily, 0)).toBe(23 * HOUR_MS);
    expect(local(occurrenceAt(daily, 1))).toBe("2025-03-30 08:00");
    const autumn = task("weeks", "2025-10-20 08:00");
    expect(occurrenceAt(autumn, 1) - occurrenceAt(autumn, 0)).toBe((7 * 24 + 1) * HOUR_MS);
    expect(local(occurrenceAt(autumn, 1))).toBe("2025-10-27 08:00");
    const hourly = task("hours", "2025-03-30 00:30");
    expect(occurrenceAt(hourly, 3) - occurrenceAt(hourly, 0)).toBe(3 * HOUR_MS);
    expect(local(occurrenceAt(hourly, 3))).toBe("2025-03-30 04:30");
  });
});

describe("nextRunAfter", () => {
  it.each([
    ["hours every 2, between two runs", task("hours", "2025-03-28 09:30", 2), "2025-03-28 12:00", "2025-03-28 13:30"],
    ["hours every 2, exactly at a run", task("hours", "2025-03-28 09:30", 2), "2025-03-28 13:30", "2025-03-28 15:30"],
    ["start still ahead", task("days", "2025-04-01 08:00"), "2025-03-28 12:00", "2025-04-01 08:00"],
    [
      "start ahead but past the end",
      task("days", "2025-04-01 08:00", 1, "2025-03-31 00:00"),
      "2025-03-28 12:00",
      undefined,
    ],
    [
      "exactly at the start gives the next one",
      task("minutes", "2025-03-28 09:00", 10),
      "2025-03-28 09:00",
      "2025-03-28 09:10",
    ],
    ["days after three days closed", task("days", "2025-03-20 08:00"), "2025-03-28 08:00", "2025-03-29 08:00"],
    ["days across the spring change", task("days", "2025-03-01 08:00"), "2025-03-29 09:00", "2025-03-30 08:00"],
    ["days across the autumn change", task("days", "2025-10-01 08:00", 3), "2025-10-25 09:00", "2025-10-28 08:00"],
    ["weeks every 2", task("weeks", "2025-03-03 18:00", 2), "2025-03-17 18:00", "2025-03-31 18:00"],
    ["next run beyond the end", task("days", "2025-03-20 08:00", 1, "2025-03-28 12:00"), "2025-03-28 09:00", undefined],
    [
      "next run exactly at the end",
      task("days", "2025-03-20 08:00", 1, "2025-03-29 08:00"),
      "2025-03-28 09:00",
      "2025-03-29 08:00",
    ],
    ["one time, passed", task("none", "2025-03-20 08:00"), "2025-03-28 09:00", undefined],
  ])("%s", (_name, schedule, now, expected) => {
    expect(local(nextRunAfter(schedule, at(now)))).toBe(expected);
  });

  it("a long-running minute task far from its start still lands on the grid", () => {
    const schedule = task("minutes", "2024-01-01 00:00", 7);
    const next = nextRunAfter(schedule, at("2025-03-28 12:00")) as number;
    expect(next).toBeGreaterThan(at("2025-03-28 12:00"));
    expect(next - at("2025-03-28 12:00")).toBeLessThanOrEqual(7 * 60_000);
    expect((next - schedule.startAt) % (7 * 60_000)).toBe(0);
  });
});

describe("nextRunOnSave and isTaskDue", () => {
  it.each([
    ["a past one-time start is due at once", task("none", "2025-03-28 08:00"), "2025-03-28 08:00"],
    ["a future start is the first run", task("hours", "2025-03-29 08:00"), "2025-03-29 08:00"],
    ["a past repeating start moves to the next occurrence", task("hours", "2025-03-28 08:00", 3), "2025-03-28 11:00"],
    ["a past end leaves none", task("hours", "2025-03-28 08:00", 3, "2025-03-28 09:00"), undefined],
  ])("%s", (_name, schedule, expected) => {
    expect(local(nextRunOnSave(schedule, at("2025-03-28 10:00")))).toBe(expected);
  });

  const base = { enabled: true, nextRunAt: at("2025-03-28 08:00") };
  it.each([
    ["due", base, true],
    ["exactly now", { ...base, nextRunAt: at("2025-03-28 10:00") }, true],
    ["later", { ...base, nextRunAt: at("2025-03-28 10:01") }, false],
    ["switched off", { ...base, enabled: false }, false],
    ["no next run", { enabled: true }, false],
    ["next run after the end", { ...base, endAt: at("2025-03-28 07:00") }, false],
  ])("%s", (_name, state, expected) => {
    expect(isTaskDue(state as ScheduledTask, at("2025-03-28 10:00"))).toBe(expected);
  });

  it("withinEnd passes a time up to the end", () => {
    expect(withinEnd({ endAt: 10 }, 10)).toBe(10);
    expect(withinEnd({ endAt: 10 }, 11)).toBeUndefined();
    expect(withinEnd({}, undefined)).toBeUndefined();
  });
});

describe("newTaskDraft", () => {
  it.each([
    ["2025-03-28 10:20", "2025-03-28 11:00"],
    ["2025-03-28 10:00", "2025-03-28 11:00"],
    ["2025-03-28 23:59", "2025-03-29 00:00"],
  ])("at %s starts at %s", (now, start) => {
    let n = 0;
    const draft = newTaskDraft(at(now) + (now.endsWith("10:20") ? 12_345 : 0), () => `id-${++n}`);
    expect(local(draft.startAt)).toBe(start);
    expect(draft).toMatchObject({
      id: "id-1",
      chatId: "id-2",
      repeat: "days",
      every: 1,
      enabled: true,
      name: "",
      prompt: "",
    });
  });
});
