import { describe, expect, it } from "vitest";
import type { AppConfig, ProviderConfig } from "../storage/config";
import { messages } from "../texts/index";

const { chat } = messages;
import {
  makeModelRef,
  modelLabel,
  modelOptions,
  modelUnavailableMessage,
  normalizeModelRef,
  parseModelRef,
  providerDisplayName,
  resolveModel,
  setProviderEnabled,
} from "./providerModels";
import type { ListedModel } from "./providerTypes";

const p = (id: string, extra: Partial<ProviderConfig> = {}): ProviderConfig => ({
  id,
  name: id.toUpperCase(),
  baseUrl: `https://${id}.example/v1`,
  apiKey: "",
  ...extra,
});

const config = (...providers: ProviderConfig[]): AppConfig => ({ providers, defaultModel: "", mcpServers: {} });

const listed = (providerId: string, id: string): ListedModel => ({
  ref: makeModelRef(providerId, id),
  id,
  providerId,
  providerName: providerId.toUpperCase(),
});

describe("model references", () => {
  it("split at the first separator", () => {
    expect(parseModelRef("a::b::c")).toEqual({ providerId: "a", model: "b::c" });
    expect(parseModelRef("gpt")).toEqual({ model: "gpt" });
    expect(normalizeModelRef("m", [listed("b", "m"), listed("a", "m")])).toBe("b::m");
    expect(normalizeModelRef("x", [listed("a", "m")])).toBe("x");
  });

  it("resolve only to usable providers, bare ids through the model list", () => {
    const cfg = config(p("a"), p("b", { disabled: true }), p("c", { baseUrl: "  " }));
    const models = [listed("b", "only-b"), listed("a", "m")];
    const cases: [string, string | undefined, string | undefined][] = [
      ["", undefined, undefined],
      ["a::x::y", "a", "x::y"],
      ["b::m", undefined, undefined], // disabled: no fall-back to a
      ["c::m", undefined, undefined], // not configured
      ["zz::m", undefined, undefined],
      ["m", "a", "m"],
      ["only-b", "a", "only-b"], // its provider is off: the first usable one
      ["unknown", "a", "unknown"],
    ];
    for (const [ref, providerId, model] of cases) {
      const resolved = resolveModel(ref, cfg, models);
      expect([ref, resolved?.provider.id, resolved?.model]).toEqual([ref, providerId, model]);
    }
    expect(resolveModel("m", config(p("b", { disabled: true })), models)).toBeUndefined();
  });

  it("labels name the provider only when that tells something", () => {
    const one = config(p("a"), { ...p("b", { disabled: true }), name: " " });
    expect(modelLabel("a::m", one)).toBe("m");
    expect(modelLabel("b::m", one)).toBe("m · Provider 2");
    expect(modelLabel("gone::m", one)).toBe("m");
    expect(modelLabel("bare", one)).toBe("bare");
    expect(modelLabel("a::m", config(p("a"), p("b")))).toBe("m · A");
    expect(providerDisplayName({ ...p("x"), name: "  Groq " }, 0)).toBe("Groq");
  });

  it("explain why a model cannot be used", () => {
    const cfg = config(p("a"), p("b", { disabled: true }));
    expect(modelUnavailableMessage("b::m", cfg)).toBe(chat.providerOff("m · B", "B"));
    expect(modelUnavailableMessage("gone::m", cfg)).toBe(chat.providerMissing("m"));
  });

  it("toggle a provider without touching the others", () => {
    const list = [p("a"), p("b", { disabled: true })];
    expect(setProviderEnabled(list, "b", true)[1]).toEqual(p("b"));
    expect(setProviderEnabled(list, "a", false)).toEqual([p("a", { disabled: true }), list[1]]);
  });
});

describe("modelOptions", () => {
  const models = [listed("gone", "g"), listed("b", "b1"), listed("a", "a1"), listed("b", "b2")];

  it("groups by provider order when several providers are usable", () => {
    expect(modelOptions(models, config(p("a"), p("b")))).toEqual([
      { value: "a::a1", label: "a1", group: "A" },
      { value: "b::b1", label: "b1", group: "B" },
      { value: "b::b2", label: "b2", group: "B" },
      { value: "gone::g", label: "g", group: "GONE" },
    ]);
  });

  it("keeps the list order without groups for one provider, and puts an unlisted current model first", () => {
    const options = modelOptions(models, config(p("a"), p("b", { disabled: true })), "b::old");
    expect(options[0]).toEqual({ value: "b::old", label: "old · B" });
    expect(options.slice(1).map((o) => o.value)).toEqual(models.map((m) => m.ref));
    expect(modelOptions(models, config(p("a")), "a1")[0]).toEqual({ value: "gone::g", label: "g" });
  });
});
