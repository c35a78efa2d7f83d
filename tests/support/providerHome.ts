// The set-up of the end-to-end tests that run the real programs against the fake provider: the
// provider itself, and a private environment whose data folder names it as the only provider.
import { startFakeOpenAI, type FakeOpenAI } from "../fake-openai";
import { turnFolder } from "./chatTurn";
import { privateEnv } from "./gui";

export interface ProviderHome {
  fake: FakeOpenAI;
  env: NodeJS.ProcessEnv;
  /** The temporary home, HOME in `env`. */
  home: string;
  /** $XDG_DATA_HOME/Pelmora, with its config.json. */
  data: string;
  /** Stops the provider and removes the home. */
  close(): Promise<void>;
}

/** Starts the provider and makes the home; `unset` names the variables the programs must not inherit. */
export async function startProviderHome(unset: readonly string[] = []): Promise<ProviderHome> {
  const fake = await startFakeOpenAI();
  const folder = turnFolder("e2e", fake);
  const { env } = privateEnv({}, folder.home);
  for (const name of unset) delete env[name];
  return {
    fake,
    env,
    home: folder.home,
    data: folder.data,
    async close() {
      await fake.close();
      folder.remove();
    },
  };
}
