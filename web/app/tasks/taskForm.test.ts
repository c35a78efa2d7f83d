import { afterAll, describe, expect, it } from "vitest";
import { prepareTaskSave, scheduleText, taskStatus } from "./taskForm";
import type { ScheduledTask } from "./taskRecord";

const savedTz = process.env.TZ;
process.env.TZ = "Europe/Rome";
afterAll(() => {
  if (savedTz === undefined) delete process.env.TZ;
  else process.env.TZ = savedTz;
});

const local = (d: number, h: number, mi = 0) => new Date(2025, 4, d, h, mi).getTime();
const NOW = local(10, 10);

function task(extra: Partial<ScheduledTask> = {}): ScheduledTask {
  return {
    id: "t",
    name: "Rassegna",
    prompt: "Riassumi",
    startAt: local(1, 8),
    repeat: "days",
    every: 1,
    enabled: true,
    chatId: "c",
    mcpServers: [],
    skills: [],
    createdAt: 0,
    updatedAt: 0,
    nextRunAt: local(11, 8),
    ...extra,
  };
}

describe("prepareTaskSave", () => {
  it.each([
    ["blank name", { name: "  " }, "Il nome è obbligatorio."],
    ["blank prompt", { prompt: " \n" }, "Il prompt è obbligatorio."],
    ["end before start", { endAt: local(1, 7) }, "La data di fine deve essere successiva alla prima esecuzione."],
    ["end at start", { endAt: local(1, 8) }, "La data di fine deve essere successiva alla prima esecuzione."],
  ])("refuses a %s", (_name, change, error) => {
    expect(prepareTaskSave(task(change), undefined, NOW)).toEqual({ ok: false, error });
  });

  it("keeps nextRunAt for a prompt edit and recomputes it for a schedule edit", () => {
    const stored = task({ nextRunAt: 123 });
    const promptOnly = prepareTaskSave({ ...stored, prompt: "Altro", name: " Rassegna " }, stored, NOW);
    expect(promptOnly).toEqual({ ok: true, task: { ...stored, prompt: "Altro", updatedAt: NOW } });
    const hourly = prepareTaskSave({ ...stored, repeat: "hours", every: 2.6 }, stored, NOW);
    expect(hourly.ok && hourly.task).toMatchObject({ every: 3, nextRunAt: local(10, 11) });
    const once = prepareTaskSave({ ...stored, repeat: "none", endAt: local(20, 8) }, stored, NOW);
    expect(once.ok && once.task).toMatchObject({ nextRunAt: local(1, 8) });
    expect(once.ok && once.task).not.toHaveProperty("endAt");
    const switchedOn = prepareTaskSave(task({ nextRunAt: undefined, enabled: true }), task({ enabled: false }), NOW);
    expect(switchedOn.ok && switchedOn.task.nextRunAt).toBe(local(11, 8));
  });
});

describe("task card", () => {
  it.each<[string, Partial<ScheduledTask>, boolean, string, string]>([
    ["running", { lastError: "x" }, true, "status-starting", "In esecuzione…"],
    ["switched off", { enabled: false }, false, "status-stopped", "Disattivata"],
    ["last run failed", { lastError: "x" }, false, "status-error", "Ultima esecuzione non riuscita"],
    ["past its end", { nextRunAt: undefined, endAt: local(5, 8) }, false, "status-stopped", "Terminata"],
    ["one time, done", { nextRunAt: undefined, repeat: "none" }, false, "status-stopped", "Completata"],
    ["planned", {}, false, "status-ready", "Prossima: 11/05/25, 08:00"],
  ])("%s", (_name, change, running, className, text) => {
    expect(taskStatus(task(change), running)).toEqual({ className, text });
  });

  it.each<[Partial<ScheduledTask>, string]>([
    [{ repeat: "none" }, "Una volta, 01/05/25, 08:00"],
    [{}, "Ogni giorno alle 08:00"],
    [{ repeat: "weeks", every: 2, endAt: local(30, 9) }, "Ogni 2 settimane alle 08:00, fino al 30/05/25, 09:00"],
    [{ repeat: "minutes", every: 15 }, "Ogni 15 minuti"],
    [{ repeat: "hours", every: 1 }, "Ogni ora"],
  ])("schedule %j", (change, text) => {
    expect(scheduleText(task(change))).toBe(text);
  });
});
