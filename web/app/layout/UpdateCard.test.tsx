// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UpdateError, type UpdateManifest } from "../updater";
import { UpdateOffer, type UpdateOfferProps } from "./UpdateCard";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const manifest: UpdateManifest = {
  version: "1.4.0",
  notes: "",
  url: "https://x/setup",
  sha256: "a".repeat(64),
  signature: "c2ln",
};

function render(props: Partial<UpdateOfferProps>) {
  const container = document.createElement("div");
  document.body.append(container);
  const all: UpdateOfferProps = {
    manifest,
    busy: false,
    onDismiss: () => undefined,
    install: async () => undefined,
    ...props,
  };
  act(() => createRoot(container).render(<UpdateOffer {...all} />));
  const button = (name: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === name);
  return { container, button };
}

afterEach(() => {
  document.body.innerHTML = "";
});

describe("update card", () => {
  it("follows the download with its bar, then on a failure shows the message and the buttons again", async () => {
    let report: (fraction: number) => void = () => undefined;
    let fail: (err: unknown) => void = () => undefined;
    const install = vi.fn(
      (_m: UpdateManifest, onProgress: (fraction: number) => void) =>
        new Promise<void>((_resolve, reject) => {
          report = onProgress;
          fail = reject;
        }),
    );
    const { container, button } = render({ install });
    const bar = () => container.querySelector('[role="progressbar"]');
    const text = () => container.querySelector(".update-card-progress-text")?.textContent;

    act(() => button("Aggiorna")!.click());
    expect(install).toHaveBeenCalledWith(manifest, expect.any(Function));
    expect(button("Aggiorna")).toBeUndefined();
    expect(button("Più tardi")).toBeUndefined();
    expect(bar()?.getAttribute("aria-label")).toBe("Download dell'aggiornamento");
    expect([bar()?.getAttribute("aria-valuenow"), text()]).toEqual(["0", "Download… 0%"]);
    act(() => report(0.426));
    expect([bar()?.getAttribute("aria-valuenow"), text()]).toEqual(["43", "Download… 43%"]);
    act(() => report(1));
    expect([bar()?.getAttribute("aria-valuenow"), text()]).toEqual(["100", "Verifica e avvio dell'installazione…"]);

    // The program's refusal arrives as a plain text, shown as it stands.
    await act(async () => fail("La versione 1.4.0 non è più nuova di quella installata (1.4.0)."));
    expect(bar()).toBeNull();
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(
      "La versione 1.4.0 non è più nuova di quella installata (1.4.0).",
    );
    expect(button("Aggiorna")).toBeDefined();

    // Another try clears the old message.
    act(() => button("Aggiorna")!.click());
    expect(container.querySelector('[role="alert"]')).toBeNull();
    await act(async () => fail(new UpdateError("Aggiornamento non valido: il file scaricato non corrisponde.")));
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(
      "Aggiornamento non valido: il file scaricato non corrisponde.",
    );
  });

  it("refuses to install while work runs, and shows notes only when there are some", () => {
    const install = vi.fn(async () => undefined);
    const onDismiss = vi.fn();
    const busy = render({ busy: true, install, onDismiss });
    const update = busy.button("Aggiorna")!;
    expect([update.disabled, update.title]).toEqual([true, "Aspetta che finisca il lavoro in corso"]);
    act(() => update.click());
    expect(install).not.toHaveBeenCalled();
    act(() => busy.button("Più tardi")!.click());
    expect(onDismiss).toHaveBeenCalledTimes(1);
    expect(busy.container.querySelector("details")).toBeNull();
    expect(busy.container.querySelector(".update-card-text")?.textContent).toBe(
      "Nuova versione di Pelmora v1.4.0Firma e integrità vengono verificate prima di installare.",
    );

    const free = render({ manifest: { ...manifest, notes: "Correzioni" } });
    expect(free.button("Aggiorna")!.disabled).toBe(false);
    expect(free.button("Aggiorna")!.title).toBe("");
    expect(free.container.querySelector("details:not([open]) > summary")?.textContent).toBe("Novità");
  });
});
