// Records that several WebDriver tests seed in the data folder.

/**
 * Chat "c1", whose one turn edited menu.html in `work` through a tool call and answered
 * `answer`; the change is recorded, so the turn offers its undo.
 */
export function menuEditChat(
  work: string,
  fields: { title: string; answer: string; updatedAt: number; spaceId?: string },
): Record<string, unknown> & { id: string; title: string; updatedAt: number } {
  return {
    id: "c1",
    title: fields.title,
    workspace: work,
    createdAt: 1_000,
    updatedAt: fields.updatedAt,
    messages: [
      { id: "u1", role: "user", content: "Aggiorna il menu", createdAt: 1_000 },
      {
        id: "a1",
        role: "assistant",
        content: "",
        model: "fake::fake-model",
        createdAt: 2_000,
        toolCalls: [{ id: "t1", name: "edit_file", arguments: JSON.stringify({ path: "menu.html" }) }],
      },
      { id: "r1", role: "tool", toolCallId: "t1", toolName: "edit_file", content: "ok", createdAt: 2_100 },
      {
        id: "a2",
        role: "assistant",
        content: fields.answer,
        model: "fake::fake-model",
        createdAt: 3_000,
        endedAt: 4_000,
      },
    ],
    changes: [
      {
        path: "menu.html",
        before: "<a>Home</a>\n",
        after: "<a>Home</a>\n<a>Contatti</a>\n",
        turnId: "u1",
        root: work,
        at: 2_100,
      },
    ],
    ...(fields.spaceId === undefined ? {} : { spaceId: fields.spaceId }),
  };
}
