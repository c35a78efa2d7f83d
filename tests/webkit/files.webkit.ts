// Documents and images in the real engine: PDF text for a knowledge base and for an attachment
// (pdf.js streams its text content, which this engine must be able to read), and an image
// still being prepared when the message is sent.
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { textReply } from "../fake-openai";
import { minimalPdf } from "../support/documents";
import { sessionPerTest } from "./support/perTest";

const each = sessionPerTest();

const pdf = minimalPdf([["Relazione trimestrale", "Fatturato in crescita"], ["Seconda pagina"]]);

function withProvider(): Record<string, unknown> {
  return { "config.json": each.config() };
}

/** The user message of the last request to the fake provider, as the model received it. */
function lastUserContent(): unknown {
  const body = each.fake.requests.filter((r) => r.path === "/chat/completions").at(-1)?.json as {
    messages: { role: string; content: unknown }[];
  };
  return body.messages.filter((m) => m.role === "user").at(-1)?.content;
}

describe("PDF text", () => {
  it("is indexed into a knowledge base", async () => {
    const gui = await each.start();
    await gui.rail("Knowledge");
    await gui.click("Nuova knowledge");
    await gui.pickFiles(".file-drop input[type=file]", [
      { name: "relazione.pdf", type: "application/pdf", bytes: pdf },
    ]);
    await gui.find(".form-pane .row-name, .form-pane .error");
    expect(await gui.texts(".form-pane .error")).toEqual([]);
    expect(await gui.texts(".form-pane .row-name")).toEqual(["relazione.pdf"]);
    const [base] = readdirSync(join(gui.data, "knowledge"));
    const listing = gui.readData<{ files: { id: string }[] }>(`knowledge/${base}/knowledge.json`)!;
    const chunks = gui.readText(`knowledge/${base}/index/${listing.files[0].id}.json`) ?? "";
    expect(chunks).toContain("Fatturato in crescita");
    expect(chunks).toContain("Seconda pagina");
  });

  it("goes to the model with an attached PDF", async () => {
    each.fake.reply("/chat/completions", textReply(["Letto."]));
    const gui = await each.start({ files: withProvider() });
    await gui.pickFiles(".composer input[type=file]", [{ name: "relazione.pdf", type: "application/pdf", bytes: pdf }]);
    await gui.find(".pending-file");
    await (await gui.find("textarea.composer-field")).sendKeys("Riassumi", "\uE007");
    await gui.find(".message.assistant", "Letto.");
    expect(JSON.stringify(lastUserContent())).toContain("Fatturato in crescita");
  });
});

describe("an image being prepared", () => {
  it("goes with the message sent meanwhile", async () => {
    each.fake.reply("/chat/completions", textReply(["Vista."]));
    const gui = await each.start({ files: withProvider() });
    const field = await gui.find("textarea.composer-field");
    await field.sendKeys("Descrivi");
    // A large picture, picked and sent in the same moment: its preparation is still running.
    await gui.driver.executeAsyncScript(
      `const canvas = document.createElement("canvas");
       canvas.width = 3000; canvas.height = 3000;
       const g = canvas.getContext("2d");
       for (let i = 0; i < 300; i++) { g.fillStyle = "hsl(" + i + ",80%,50%)"; g.fillRect((i * 37) % 3000, (i * 91) % 3000, 400, 400); }
       const done = arguments[arguments.length - 1];
       canvas.toBlob((blob) => {
         const transfer = new DataTransfer();
         transfer.items.add(new File([blob], "foto.png", { type: "image/png" }));
         const input = document.querySelector(".composer input[type=file]");
         input.files = transfer.files;
         input.dispatchEvent(new Event("change", { bubbles: true }));
         document.querySelector(".send-button.primary").click();
         done(true);
       }, "image/png");`,
    );
    await gui.find(".message.assistant", "Vista.");
    const content = lastUserContent() as { type: string }[];
    expect(Array.isArray(content) && content.some((part) => part.type === "image_url")).toBe(true);
    expect(await gui.run("return document.querySelectorAll('.pending-image').length")).toBe(0);
  });
});
