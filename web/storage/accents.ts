// Accent colours and skins. An accent sets the seven accent variables of the style sheet in
// a light and a dark set; a skin also sets the twelve surface colours. Indigo is the style
// sheet's own default, so choosing it removes the override.

export interface AccentSet {
  accent: string;
  accent2: string;
  text: string;
  soft: string;
  ring: string;
  gradient: string;
  bubble: string;
}

export interface SurfaceSet {
  bg: string;
  main: string;
  panel: string;
  panel2: string;
  sidebar: string;
  text: string;
  text2: string;
  muted: string;
  border: string;
  borderStrong: string;
  codeBg: string;
  codeHead: string;
}

export interface AccentTheme {
  id: string;
  light: AccentSet;
  dark: AccentSet;
  /** Present for skins only. */
  surfaces?: { light: SurfaceSet; dark: SurfaceSet };
}

function ring(hex: string, alpha: string): string {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

function light(accent: string, accent2: string, soft: string, bubble: string, text = "#ffffff"): AccentSet {
  return {
    accent,
    accent2,
    text,
    soft,
    ring: ring(accent, ".18"),
    gradient: `linear-gradient(135deg, ${accent} 0%, ${accent2} 100%)`,
    bubble,
  };
}

function dark(accent: string, accent2: string, soft: string, bubble: string, text = "#ffffff"): AccentSet {
  return { ...light(accent, accent2, soft, bubble, text), ring: ring(accent, ".25") };
}

function surfaces(values: string): SurfaceSet {
  const [bg, main, panel, panel2, sidebar, text, text2, muted, border, borderStrong, codeBg, codeHead] =
    values.split(" ");
  return { bg, main, panel, panel2, sidebar, text, text2, muted, border, borderStrong, codeBg, codeHead };
}

/** The 18 rows in table order: the 12 accents, then the 6 skins. */
export const AccentThemes: readonly AccentTheme[] = [
  {
    id: "blue",
    light: light("#2563eb", "#4f46e5", "#e6eefe", "#e3ecfd"),
    dark: dark("#60a5fa", "#818cf8", "#172338", "#1c2a44"),
  },
  {
    id: "sky",
    light: light("#0369a1", "#0284c7", "#e0f2fe", "#dceffa"),
    dark: dark("#38bdf8", "#22d3ee", "#0f2533", "#13303f"),
  },
  {
    id: "indigo",
    light: light("#5b4cf0", "#9a4cf0", "#eeecff", "#ecebff"),
    dark: {
      ...dark("#8b7eff", "#c07bff", "#221f3d", "#262243"),
      gradient: "linear-gradient(135deg, #6f5ff7 0%, #8b3ff0 100%)",
    },
  },
  {
    id: "violet",
    light: light("#7c3aed", "#a855f7", "#f1eafe", "#ede5fd"),
    dark: dark("#c084fc", "#a78bfa", "#261d3a", "#2c2142"),
  },
  {
    id: "emerald",
    light: light("#047857", "#059669", "#dcf5ea", "#d9f2e6"),
    dark: dark("#34d399", "#10b981", "#0f2a21", "#133328"),
  },
  {
    id: "teal",
    light: light("#0f766e", "#0d9488", "#dcf3f1", "#d6efec"),
    dark: dark("#2dd4bf", "#14b8a6", "#0e2a28", "#123331"),
  },
  {
    id: "orange",
    light: light("#c2410c", "#ea580c", "#fdeadf", "#fbe5d8"),
    dark: dark("#fb923c", "#f97316", "#33200f", "#3b2514"),
  },
  {
    id: "coral",
    light: light("#be123c", "#e11d48", "#fde4ea", "#fbe0e6"),
    dark: dark("#fb7185", "#f43f5e", "#351a21", "#3d1f27"),
  },
  {
    id: "graphite",
    light: light("#3f3f46", "#52525b", "#ececee", "#e8e8ea"),
    dark: dark("#d4d4d8", "#a1a1aa", "#27272a", "#2e2e33", "#18181b"),
  },
  {
    id: "fuchsia",
    light: light("#a21caf", "#c026d3", "#f8e4fa", "#f4def7"),
    dark: dark("#e879f9", "#d946ef", "#321a36", "#3a1f3f"),
  },
  {
    id: "amber",
    light: light("#92400e", "#b45309", "#fbeedb", "#f8e9d2"),
    dark: dark("#fbbf24", "#f59e0b", "#2f2510", "#372b14"),
  },
  {
    id: "lime",
    light: light("#3f6212", "#4d7c0f", "#ebf3dc", "#e5efd3"),
    dark: dark("#a3e635", "#84cc16", "#1f2a10", "#263314"),
  },
  {
    id: "ocean",
    light: light("#0e7490", "#0369a1", "#dcf0f5", "#d9eaf5"),
    dark: {
      ...dark("#22d3ee", "#38bdf8", "#0d2c3a", "#13304a"),
      gradient: "linear-gradient(135deg, #0e7490 0%, #0369a1 100%)",
    },
    surfaces: {
      light: surfaces(
        "#eef3f8 #f5f8fc #ffffff #e9f0f7 #e4ecf5 #0f1c2e #33475e #566a80 #d9e3ee #c3d1e0 #eef3f8 #e3ebf4",
      ),
      dark: surfaces("#07111d #0a1626 #0f1d30 #14253b #081320 #e6eef7 #b7c6d8 #8ba0b8 #1c2e45 #27405e #0b1828 #12223a"),
    },
  },
  {
    id: "forest",
    light: light("#166534", "#15803d", "#dcf1e2", "#d8ecdd"),
    dark: dark("#4ade80", "#22c55e", "#0f2a1b", "#143522"),
    surfaces: {
      light: surfaces(
        "#eef5f0 #f5faf6 #ffffff #e8f1ea #e3eee6 #10231a #34503f #587565 #d7e6dc #bfd5c6 #eef5f0 #e2ede6",
      ),
      dark: surfaces("#07130c #0a1a11 #0f2217 #142b1e #08150e #e5f2ea #b5cdbf #88a596 #1b3526 #264a35 #0b1d13 #12281b"),
    },
  },
  {
    id: "sand",
    light: light("#854d0e", "#a16207", "#f6ecd9", "#f2e6cf"),
    dark: dark("#eab308", "#ca8a04", "#2d250c", "#362d12"),
    surfaces: {
      light: surfaces(
        "#f7f2e8 #fbf8f1 #ffffff #f2ebdd #efe6d5 #2a2114 #54452f #7a6a52 #e7dcc8 #d6c6aa #f5efe3 #ece3d2",
      ),
      dark: surfaces("#14110a #1a160d #211c12 #2a2418 #16120b #f3ecdd #cfc3ab #a39579 #362e1f #4a3f2a #1d1910 #272116"),
    },
  },
  {
    id: "lavender",
    light: light("#6d28d9", "#7c3aed", "#efe8fc", "#ebe3fb"),
    dark: dark("#a78bfa", "#c4b5fd", "#231c3d", "#2a2249"),
    surfaces: {
      light: surfaces(
        "#f4f1fb #f9f7fd #ffffff #efeaf8 #ebe5f7 #1e1733 #463c63 #6c6388 #e2dbf1 #cdc2e6 #f3f0fa #e9e3f5",
      ),
      dark: surfaces("#0f0b1a #140f22 #1a142b #211a36 #110c1d #ece8f8 #c4bcdc #978fb3 #2c2445 #3d3360 #171127 #201934"),
    },
  },
  {
    id: "sunset",
    light: light("#b13a0a", "#c2410c", "#fbe6db", "#f9e0d3"),
    dark: dark("#fb923c", "#f87171", "#33190d", "#3c1f12"),
    surfaces: {
      light: surfaces(
        "#faf1ec #fdf8f5 #ffffff #f6e9e1 #f3e3d9 #2b1810 #573a2c #7f5e4e #eedbd0 #e0c3b3 #f8eee8 #f0e0d6",
      ),
      dark: surfaces("#160c08 #1c100b #24150f #2d1b14 #180d09 #f8ebe4 #d5bfb3 #a88c7e #3a241a #523326 #1f120c #2a1910"),
    },
  },
  {
    id: "jade",
    light: light("#047857", "#0f766e", "#daf2ea", "#d5eee5"),
    dark: dark("#34d399", "#2dd4bf", "#0d2a22", "#12342a"),
    surfaces: {
      light: surfaces(
        "#edf5f2 #f5faf8 #ffffff #e6f1ed #e1ede8 #0f231d #325047 #56756b #d5e6df #bcd6cc #edf5f2 #e0ede8",
      ),
      dark: surfaces("#06130f #091a15 #0e221b #132b23 #07150f #e4f3ee #b3cec5 #86a69b #1a3529 #254a3b #0a1d17 #11281f"),
    },
  },
];

export const ACCENT_THEME_IDS: readonly string[] = AccentThemes.map((t) => t.id);

/** The appearance screen's order of the accents. */
export const ACCENT_IDS = [
  "blue",
  "sky",
  "teal",
  "emerald",
  "lime",
  "amber",
  "orange",
  "coral",
  "fuchsia",
  "violet",
  "indigo",
  "graphite",
] as const;

/** The appearance screen's order of the skins. */
export const SKIN_IDS = ["ocean", "forest", "sand", "lavender", "sunset", "jade"] as const;

/** Names read from older files. */
export const ACCENT_ALIASES: Readonly<Record<string, string>> = { plum: "lavender", slate: "jade" };

export const DEFAULT_ACCENT = "indigo";

function accentVars(set: AccentSet): string {
  return (
    `--accent: ${set.accent}; --accent-2: ${set.accent2}; --accent-text: ${set.text}; ` +
    `--accent-soft: ${set.soft}; --accent-ring: ${set.ring}; --gradient: ${set.gradient}; --user-bubble: ${set.bubble};`
  );
}

function surfaceVars(s: SurfaceSet): string {
  return (
    `--bg: ${s.bg}; --main: ${s.main}; --panel: ${s.panel}; --panel-2: ${s.panel2}; --sidebar: ${s.sidebar}; ` +
    `--text: ${s.text}; --text-2: ${s.text2}; --muted: ${s.muted}; --border: ${s.border}; ` +
    `--border-strong: ${s.borderStrong}; --code-bg: ${s.codeBg}; --code-head: ${s.codeHead};`
  );
}

/** The style sheet text of a row; an unknown id is drawn as indigo. */
export function accentStyleText(id: string): string {
  const theme = AccentThemes.find((t) => t.id === id) ?? AccentThemes.find((t) => t.id === DEFAULT_ACCENT)!;
  const set = (mode: "light" | "dark") =>
    accentVars(theme[mode]) + (theme.surfaces ? " " + surfaceVars(theme.surfaces[mode]) : "");
  return `:root { ${set("light")} }\n@media (prefers-color-scheme: dark) { :root { ${set("dark")} } }`;
}
