// The sign-up's first step: which kind of account to create.
import type { ReactNode } from "react";
import { Briefcase, Building2, GraduationCap, User } from "lucide-react";
import { accountTypes, type AccountTypeId } from "./signIn";
import { SignInError } from "./signInParts";
import { useSignIn, useSignInStoreApi } from "./signInStore";

const TYPE_ICONS: Record<AccountTypeId, ReactNode> = {
  personal: <User size={18} />,
  smb: <Briefcase size={18} />,
  school: <GraduationCap size={18} />,
  it: <Building2 size={18} />,
};

export function AccountTypeChoice() {
  const typeId = useSignIn((s) => s.typeId);
  const { chooseType, setStep } = useSignInStoreApi().getState();
  return (
    <div className="space-y-3">
      <h2 className="text-lg font-semibold">What best describes you?</h2>
      <p className="text-sm text-muted-foreground">We’ll set up the right workspace. You can use Google or email next.</p>
      <div className="grid grid-cols-2 gap-2">
        {accountTypes.map((t) => (
          <button
            key={t.id}
            type="button"
            data-testid={`account-type-${t.id}`}
            aria-pressed={typeId === t.id}
            onClick={() => chooseType(t.id)}
            className={`rounded-lg border p-3 text-left text-xs ${typeId === t.id ? "border-primary bg-primary/10" : "border-border hover:border-primary/40"}`}
          >
            <div className="mb-1 text-primary">{TYPE_ICONS[t.id]}</div>
            <div className="text-sm font-semibold">{t.title}</div>
            <div className="mt-0.5 text-muted-foreground">{t.benefit}</div>
            <div className="mt-1 text-[11px] text-primary">{t.id === "personal" ? "Google or email" : "Work / school email"}</div>
          </button>
        ))}
      </div>
      <SignInError />
      <button
        type="button"
        disabled={!typeId}
        onClick={() => setStep("credentials")}
        className="w-full rounded-lg bg-primary px-3 py-2 text-sm font-medium text-primary-foreground disabled:opacity-50"
      >
        Continue
      </button>
    </div>
  );
}
