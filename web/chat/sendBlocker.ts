// The send precondition, checked as the person sends: it needs none of the send path's own code,
// so the composer answers at once even before that code is loaded.
import { modelUnavailableMessage } from "../provider/providerModels";
import { featureFlags } from "../storage/config";
import type { ChatRecord } from "../storage/records";
import { messages } from "../texts/index";
import { checkSchema, hasSchema } from "./answerSchema";
import { chatSetup, type ChatSetup, type SetupData } from "./chatSetup";

/** Why the chat cannot send now, or null: a broken answer schema, or no usable model. */
export function sendBlocker(
  chat: ChatRecord,
  data: SetupData,
  setup: ChatSetup = chatSetup(chat, data),
): string | null {
  if (featureFlags(data.config).schema && hasSchema(chat.schema)) {
    const checked = checkSchema(chat.schema);
    if (!checked.ok) return messages.schema.invalidSend(checked.error);
  }
  if (setup.resolved) return null;
  return setup.ref === "" ? messages.chat.noModelSelected : modelUnavailableMessage(setup.ref, data.config);
}
