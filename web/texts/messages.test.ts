import { describe, expect, it } from "vitest";
import { messages } from "./index";

// The catalogue's shape: every group in order and every key, with the number
// of arguments of a function leaf, "[list]" for a list leaf and "[lines]" for
// the text joined from lines. "{name}" stands for each id of the list below.
const SHAPE = `
app: name, site, browserMode
nav: newChat, chats, assistants, knowledge, skills, tasks, providers, settings, memory, mcp,
  hideChats, resizeChats, noChats, deleteChat, renameHint
spaces: add, addHint, newName, chats(1), newChat, settings, remove, renameHint, dropHere, dropOut,
  collapse, expand, title(1), intro, name, systemPrompt, systemPromptPlaceholder, systemPromptHint,
  files, filesHint, filesSize(2), filesTooBig(1), fileSkipped(1), assistant, assistantHint, model,
  knowledge, folder, mcp, skills, allHint, params, paramsHint, resetParams, pill(1)
memory: fileTitle, scopeGlobal, scopeProject, added(2), updated(3), removed(2), errEmpty,
  errLong(1), errNotFound(1), errAmbiguous(1), errDuplicate, notRead(2), errRead(1), undoConflict,
  boxTitle, undoneTitle, changes(1), actionAdd, actionUpdate, actionRemove, scopeGlobalLabel,
  scopeProjectLabel, undo, undone, open, confirmTitle, confirmAdd(1), confirmUpdate(1),
  confirmRemove(1), notify(1), title, intro, tabGlobal, tabProjects, empty, add, addPlaceholder,
  clear, edit, folders, noFolders, pickFolder, openFile, reveal, off, count(1), readError(1)
update: title, subtitle, notes, install, installing(1), verifying, downloading, later, waitRunning,
  section, version(1), auto, autoHint, checkNow, checking, upToDate, found(1), notConfigured,
  desktopOnly
telegram: section, intro, steps[list], botFather, token, tokenPlaceholder, connect, removeBot,
  verify, verifying, verifyHint, verified, unpair, confirmUnpair(1), starting, waiting(1), scan,
  expires(1), newCode, pairedTo(2), off, keepAwake, keepAwakeHint, risk, browserOnly, commands.new,
  commands.chat, commands.stop, commands.status, commands.model, commands.plan, commands.build,
  commands.unpair, commands.help, help[lines], paired, badCode, notPaired, notAuthorized, newChat,
  newChatName, noChats, pickChat, chatPicked(1), chatMissing, nothingRunning, stopped, busy,
  pickModel, noModels, modelNotFound(1), modelChanged(1), planOff, planOn, buildOn,
  unknownCommand(1), status(1), error(1), expired, approvalTitle, approvalCommand, approvalNewFile,
  approvalEdit, approve, reject, cliApproved, cliRejected, cliTimeout, approved, rejected,
  approvedInApp, rejectedInApp, cancelled, askHint, accept, single, accepted, singleChosen,
  unpairConfirm, unpairYes, unpairCancelled, unpaired, unpairedFromApp, unpairedFromPhone,
  undoMemory, undoMemoryFailed
dialog: title, confirm
common: save, saved, cancel, delete, close, remove, hold(1), choose, none, loading, defaultOption,
  reload, search, noResults, advanced, advancedSet(1)
turn: commands(1), tools(1), memory(1), tokens(2), show, hide, filesTitle, commandsTitle,
  toolsTitle, failed, errors(1), openChanges, undoHint
rewind: edit, editHint, regenerate, regenerateHint, save, cancel, effects(1), effectsTitle,
  undoEffects, keepEffects, laterTurns(1)
chat: renameTitle, retryModels, retrying, ignoreProvider, ignoreProviderHint, untitled, placeholder,
  send, stop, assistant, noAssistant, assistantLabel, knowledgeLabel, projectLabel, model, noModels,
  folder, noFolder, chooseFolder, removeFolder, knowledge, knowledgeEmpty, noKnowledge,
  knowledgeFromAssistant, sources, tool, toolResult, toolArgs, thinking, waiting, phase.agents,
  phase.knowledge, phase.mcp(1), phase.memory, reasoning, toolRunning, toolInterrupted, copy, copied, tokens(5),
  tokensHint, durationHint, notConfigured, allProvidersOff, goToSettings, noModelSelected,
  attachFile, removeFile, tooManyFiles(1), fileError(2), fileBinary, removeImage, dropImages,
  tooManyImages(1), imageError(2), imageMissing(1), nudge, goLive, goLiveHint, livePort(1),
  liveOpen(1), liveStop, approvalAsk, approvalAskHint, approvalAuto, approvalAutoHint, elapsed,
  routedHint(2), memoryOn, memoryOff, memoryOnHint, memoryOffHint, multiOff, multiOn, multiOffHint,
  multiOnHint, askAnswer, askOther, askWaiting, placeholderAnswer, providerOff(2),
  providerMissing(1), emptyTitle, emptyHint, hint, suggestions[list], agentsLoaded(1),
  lockedAssistant, placeholderPlan, modePlan, modeBuild, modeHint, stopCommand, changes(1),
  changesTitle, changesEmpty, changesNote, commandsUndoable(1), commandsNotUndoable, newFileBadge,
  modifiedBadge, undo, undoConfirm(1), undoConflict(1), undoDone(1), undoSnapshot(3),
  undoSnapshotDone, compact, compacting, compacted, compactTooShort, autoCompacting,
  compactedDivider, showSummary, hideSummary, contextUsage(3), suggestFiles, suggestCommands,
  customCommand, unknownCommand(1), modelNotFound(1), badSwitch(1), modelChanged(1)
commands: new, plan, build, compact, model, autoapprove, memory, multiagent, help
confirm: writeTitle, newFile, mcpTitle, server, tool, approve, reject, run, alwaysAllow,
  commandTitle, commandCwd(1), commandWarning, destructive, alwaysAllowCommand(1), approveAlways,
  approveAlwaysHint, agent(1), stopAllHint
multi: title, status.analyzing, status.proposal, status.running(2), status.reviewing, status.done,
  status.partial, status.cancelled, status.error, status.interrupted, agentStatus.waiting,
  agentStatus.running, agentStatus.done, agentStatus.error, agentStatus.cancelled, single.declined,
  single.notParallel, prompt, proposalHint(1), contracts, readOnly, accept, decline, cancelAll,
  reviewer, reviewerHint, showMore, showLess, tokens, activity.read(1), activity.list(1),
  activity.search(1), activity.write(1), activity.command(1), activity.inspect(1),
  activity.skill(1), activity.skillFile(2), activity.knowledge(1), activity.remember(1),
  activity.forget(1), activity.mcp(2), working, traceDone(1), proposalTitle, proposalBody,
  noAgentDone
assistants: title, intro, new, empty, name, namePlaceholder, description, descriptionPlaceholder,
  systemPrompt, systemPromptPlaceholder, model, folder, skills, mcp, knowledge, knowledgeHint,
  noneAvailable, startChat, duplicate, copySuffix, nameRequired
knowledge: title, intro, new, defaultName(1), name, drop, clickHere, supported, empty, noFiles,
  fileCount(1), chunks(1), processing(1), deleteBase, openFolder, failed(2)
skills: title, intro, install, pick, empty, installed(1), showBody, hideBody, enable, disable,
  toggle(1)
tasks: title, intro, new, empty, name, namePlaceholder, prompt, promptPlaceholder, startAt, hasEnd,
  endAt, endBeforeStart, until(1), ended, repeat, repeatNone, everyLabel, units.minutes,
  units.hours, units.days, units.weeks, once(1), every(3), enabled, folderHint, note, runNow,
  openChat, nameRequired, promptRequired, running, disabled, failed, done, next(1), lastRun(1),
  runLabel(2)
context: trimmed(1), overflow
loop: next(1), retrying(1), skillMissing, running(2), stopped(1), reason.user, reason.limit,
  reason.error, resume
notify: approvalTitle, questionTitle, doneTitle(1), errorTitle(1), taskDoneTitle(1),
  taskErrorTitle(1), write(1), mcp(2), noText
providers: title, intro, add, remove, name, namePlaceholder, baseUrl, baseUrlPlaceholder, apiKey,
  apiKeyPlaceholder, show, hide, test, testOk(1), keyWarning, notConfigured, models(1), unsaved,
  off, enable, disable, toggle(1), defaultModel, defaultModelHint
mcpPage: valid, servers, config, desktopOnly, unreachable, sessionExpired, restart, enable, disable,
  toggle(1), noResponse, httpError(1)
settings: title, mcp, mcpIntro, mcpInvalid, mcpEmpty, features, featuresIntro,
  featureList.{features}.label, featureList.{features}.hint, params, paramsIntro, start, stop,
  restart, tools(1), log, status.stopped, status.starting, status.ready, status.error,
  status.disabled, openData, openConfig, configErrors, reloadFile, reloadHint, reloaded,
  globalPrompt, globalPromptIntro, globalPromptPlaceholder, notifications, notificationsHint,
  sounds, soundsHint, agent, agentIntro, allowCommands, allowCommandsHint, autoApproveDefault,
  autoApproveDefaultHint, autoApproveWarning, memoryDefault, memoryDefaultHint, appearance,
  appearanceIntro, colorsTitle, skinsTitle, skinsIntro, accents.{accents}, tabs.label, tabs.general,
  tabs.prompt, tabs.params, memoryConfirm, memoryConfirmHint, commandsWarning, contextWindow,
  contextWindowHint, maxSteps, maxStepsHint, maxLoopTurns, maxLoopTurnsHint
params: button, hint, title, resetAll, resetGlobalHint, resetChatHint, reset, panelIntro,
  providerDefault, nonStandard, labels.{params}, range(2), rangeMin(1), any, invalid(2),
  ruleNumber(2), ruleInteger(1), ruleAnyInteger, rejected
editor: fold(1), unfold(1)
schema: button, hint, title, intro, name, text, placeholder, remove, valid, badJson(1), notObject,
  badName, invalidSend(1), rejected
cli: toolCall, toolResult, toolError, omitted(1), noConfig, badConfig(1), configWarning(1), noModel,
  providerOff(1), noReply, providerError(1), streamError, retry(3), limit(1), needsConfirm(1),
  needsDestructive(1), wantsWrite(1), wantsCommand(1), wantsMcp(2), wantsMemory, telegramDisabled,
  telegramOff, telegramUnpaired, telegramError(1), telegramApproved, telegramRejected,
  telegramTimeout(1)
limits: providerQuiet(1), providerNoAnswer(1), documentEncrypted, documentDamaged, documentTooLarge(3),
  documentWorkerFailed
records: busy(1), chatNotSaved(2), indexNotSaved(1), damaged(2)
`;

const IDS: Record<string, string[]> = {
  features: [
    "assistants",
    "knowledge",
    "verify",
    "planMode",
    "multiAgent",
    "skills",
    "tasks",
    "mcp",
    "goLive",
    "details",
    "params",
    "schema",
    "spaces",
    "telegram",
    "memory",
  ],
  accents: [
    "blue",
    "sky",
    "indigo",
    "violet",
    "emerald",
    "teal",
    "orange",
    "coral",
    "graphite",
    "fuchsia",
    "amber",
    "lime",
    "ocean",
    "forest",
    "sand",
    "lavender",
    "sunset",
    "jade",
  ],
  params: [
    "temperature",
    "topP",
    "topK",
    "minP",
    "frequencyPenalty",
    "presencePenalty",
    "repeatPenalty",
    "repeatLastN",
    "maxTokens",
    "seed",
  ],
};

const GROUP_SIZES: Record<string, number> = {
  app: 3,
  nav: 15,
  spaces: 35,
  memory: 47,
  update: 19,
  telegram: 86,
  dialog: 2,
  common: 16,
  turn: 13,
  rewind: 11,
  chat: 123,
  commands: 9,
  confirm: 18,
  multi: 46,
  assistants: 21,
  knowledge: 16,
  skills: 11,
  tasks: 37,
  context: 2,
  loop: 9,
  notify: 9,
  providers: 24,
  mcpPage: 12,
  settings: 107,
  params: 28,
  editor: 2,
  schema: 14,
  cli: 27,
  limits: 6,
  records: 4,
};

type Kind = string; // "text", "fn/<arity>", "list", "lines"

function expectedShape(): { groups: string[]; leaves: Map<string, Kind> } {
  const groups: string[] = [];
  const leaves = new Map<string, Kind>();
  const text = SHAPE.trim().replace(/\n {2}/g, " ");
  for (const line of text.split("\n")) {
    const [group, keys] = line.split(": ");
    groups.push(group);
    for (const entry of keys.split(", ")) {
      const match = /^([\w.{}]+?)(?:\((\d)\)|\[(list|lines)\])?$/.exec(entry);
      if (!match) throw new Error(`bad shape entry: ${entry}`);
      const [, key, arity, special] = match;
      const kind = arity ? `fn/${arity}` : special === "lines" ? "lines" : (special ?? "text");
      const placeholder = /\{(\w+)\}/.exec(key);
      const expanded = placeholder ? IDS[placeholder[1]].map((id) => key.replace(placeholder[0], id)) : [key];
      for (const path of expanded) {
        const full = `${group}.${path}`;
        if (leaves.has(full)) throw new Error(`key listed twice: ${full}`);
        leaves.set(full, kind);
      }
    }
  }
  return { groups, leaves };
}

// Every leaf of the catalogue with its kind. Lists are leaves; the joined
// help text is a plain text at run time, so it is told apart by its path.
function actualShape(): Map<string, Kind> {
  const leaves = new Map<string, Kind>();
  const walk = (node: unknown, path: string) => {
    if (typeof node === "function") leaves.set(path, `fn/${node.length}`);
    else if (typeof node === "string") leaves.set(path, path === "telegram.help" ? "lines" : "text");
    else if (Array.isArray(node)) leaves.set(path, "list");
    else if (typeof node === "object" && node !== null) {
      for (const [key, child] of Object.entries(node)) walk(child, path ? `${path}.${key}` : key);
    } else throw new Error(`unexpected leaf at ${path}`);
  };
  walk(messages, "");
  return leaves;
}

function textLeaves(): [string, string][] {
  return [...actualShape()]
    .filter(([, kind]) => kind === "text" || kind === "lines")
    .map(([path]) => [
      path,
      path.split(".").reduce<unknown>((node, key) => (node as Record<string, unknown>)[key], messages) as string,
    ]);
}

describe("catalogue structure", () => {
  it("has every group in order, every key with its kind and arity, and nothing else", () => {
    const expected = expectedShape();
    expect(Object.keys(messages)).toEqual(expected.groups);
    const actual = actualShape();
    expect(Object.fromEntries([...actual].sort())).toEqual(Object.fromEntries([...expected.leaves].sort()));
  });

  it("counts 772 leaves: 624 texts, 145 functions, two lists and one joined text", () => {
    const kinds = [...actualShape().values()];
    const count = (pred: (k: Kind) => boolean) => kinds.filter(pred).length;
    expect(kinds.length).toBe(772);
    expect(count((k) => k === "text")).toBe(624);
    expect(count((k) => k.startsWith("fn/"))).toBe(145);
    expect(count((k) => k === "list")).toBe(2);
    expect(count((k) => k === "lines")).toBe(1);
    const perGroup: Record<string, number> = {};
    for (const path of actualShape().keys()) {
      const group = path.split(".")[0];
      perGroup[group] = (perGroup[group] ?? 0) + 1;
    }
    expect(perGroup).toEqual(GROUP_SIZES);
  });

  it("is read-only all the way down", () => {
    expect(Object.isFrozen(messages)).toBe(true);
    expect(Object.isFrozen(messages.settings.featureList.memory)).toBe(true);
    expect(Object.isFrozen(messages.chat.suggestions[0])).toBe(true);
    expect(() => {
      (messages.chat as { untitled: string }).untitled = "x";
    }).toThrow(TypeError);
  });
});

describe("catalogue texts", () => {
  it("are non-empty and follow the writing conventions", () => {
    // Texts that are appended to another text and so begin with a blank.
    const appended = new Set(["assistants.copySuffix", "context.overflow", "schema.rejected", "params.rejected"]);
    for (const [path, text] of textLeaves()) {
      expect(text.trim(), path).not.toBe("");
      expect(text !== text.trim(), path).toBe(appended.has(path));
      expect(text, path).not.toContain("..."); // the ellipsis is one character
      if (path !== "schema.placeholder") expect(text, path).not.toContain('"'); // names go between « »
    }
  });

  it("gives the texts other modules rely on as data", () => {
    expect(messages.memory.fileTitle).toBe("# Memoria di Pelmora");
    expect([messages.memory.scopeGlobal, messages.memory.scopeProject]).toEqual(["globale", "progetto"]);
    expect(messages.chat.untitled).toBe("Nuova chat");
    expect(messages.telegram.newChatName).toBe("nuova chat");
    expect(messages.settings.mcpInvalid).toBe("JSON non valido");
    expect(messages.app.name).toBe("Pelmora");
    expect(messages.common.loading).toBe("Caricamento…");
    expect(JSON.parse(messages.schema.placeholder)).toEqual({
      type: "object",
      properties: { titolo: { type: "string" } },
      required: ["titolo"],
      additionalProperties: false,
    });
  });

  it("has the structured leaves in their shapes", () => {
    const steps = messages.telegram.steps;
    expect(steps).toHaveLength(3);
    for (const step of steps) expect(step.trim()).not.toBe("");

    expect(messages.chat.suggestions.map((s) => Object.keys(s))).toEqual([
      ["title", "prompt"],
      ["title", "prompt"],
      ["title", "prompt"],
      ["title", "prompt"],
    ]);
    expect(messages.chat.suggestions[1]).toEqual({
      title: "Esplora la cartella",
      prompt: "Guarda i file della cartella di lavoro e spiegami com'è organizzato il progetto.",
    });

    const help = messages.telegram.help.split("\n");
    expect(help).toHaveLength(10);
    expect(help[1]).toBe("");
    expect(help[0]).toBe("Scrivimi cosa fare e lavoro nella chat attiva di Pelmora.");
    expect(help[9]).toBe("/help – questo elenco");
  });
});
