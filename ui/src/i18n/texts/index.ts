// All text tables by language code, in the order of the language switcher.
import type { LanguageCode, TextTable } from "../types";
import { ja } from "./ja";
import { en } from "./en";
import { zhCN } from "./zh-CN";
import { zhTW } from "./zh-TW";
import { ko } from "./ko";
import { es } from "./es";
import { fr } from "./fr";

export const TEXTS: Readonly<Record<LanguageCode, TextTable>> = {
  ja,
  en,
  "zh-CN": zhCN,
  "zh-TW": zhTW,
  ko,
  es,
  fr,
};

/** Each language's name as shown in the switcher, written in that language. */
export const DISPLAY_NAMES: Readonly<Record<LanguageCode, string>> = {
  ja: "日本語",
  en: "English",
  "zh-CN": "简体中文",
  "zh-TW": "繁體中文",
  ko: "한국어",
  es: "Español",
  fr: "Français",
};
