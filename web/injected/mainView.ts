// Built to dist-injected/mainView.js and run by the native shell at the start of the main
// view's documents, inside a function that hands it `settings` (see base/script_settings.h).
import { installShellInternals, type InternalsSettings } from "./shellInternals";

declare const settings: InternalsSettings;

installShellInternals(window, settings);
