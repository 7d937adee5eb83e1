/*
 * Fills the shared DesignState in two ways: one routine stores a complete worked task, with fluid
 * properties already given for the mean and wall temperatures, and the other puts the state back
 * to its starting values. The reset clears whole groups by assigning a fresh base-class part, then
 * copies back the few fields that must survive; fields that neither routine names keep what they
 * held. Because the reset wipes the task inputs too, the demonstration data has to be loaded after
 * it.
 */
#include "state/design_state.h"

#include "base/cp866.h"

namespace kelm {

void loadDemonstrationData(DesignState& s) {
    s.shellDiam = 0.3f;
    s.DVN = 0.014f;
    s.DST = 0.001f;
    s.tubeCount = 151;
    s.cp1 = 2016;
    s.lambda1 = 0.1057f;
    s.mu1 = 0.003238f;
    s.beta1 = 0.000719f;
    s.rho1 = 845;
    s.tw1Start = 70;
    s.tw2Start = 70;
    s.cp1w = 1965;
    s.lambda1w = 0.106f;
    s.mu1w = 0.00402f;
    s.t1Mean = 78.4f;
    s.t2Mean = 55;
    s.shellDiamShown = s.shellDiam;
    s.dvnShown = s.DVN;
    s.cp2 = 4175;
    s.lambda2 = 0.653f;
    s.mu2 = 0.000515f;
    s.beta2 = 0.00048f;
    s.rho2 = 985.5f;
    s.cp2w = 4185;
    s.lambda2w = 0.666f;
    s.mu2w = 0.000412f;
    s.wallTolerance = 0.01f;
    s.g1 = 17;
    s.t1In = 130;
    s.t1Out = 50;
    s.t2In = 45;
    s.t2Out = 65;
    s.wallConductivity = 18;
    s.cp1Mean = 2085;
    s.cp2Mean = 4175;
    // decodeVariant reads 849 as letter H, number 49, which gives fluidBase 25 and so property
    // rows 31 to 35.
    s.variantNo = 849;
    s.coCurrent = "n";
    s.schemeOfTask = "n";
    s.givenPass = "n";
    s.optimizeAnswer = "n";
    s.hotFluidName = cp866(" ТР.МАСЛО");
    s.schemeName = cp866("ПРОТИВОТОК");
    s.studentName = cp866("Студент С.С.");
    s.groupName = "0000";
}

void resetDesignState(DesignState& s) {
    s.calcNo = 0;
    s.corrCount = 0;

    // The task inputs, but for the values shown on the input-data screen.
    const float shellShown = s.shellDiamShown;
    const float dvnShownKept = s.dvnShown;
    // The cast selects one base part of `s`, so the assignment zeroes that group and leaves the
    // others untouched.
    static_cast<TaskInputs&>(s) = TaskInputs{};
    s.shellDiamShown = shellShown;
    s.dvnShown = dvnShownKept;

    static_cast<MeanProperties&>(s) = MeanProperties{};
    static_cast<WallState&>(s) = WallState{};
    // From here single fields are cleared: the rest of HeatBalance, and results such as area and
    // calcCount, keep their old values.
    s.Dtcp = 0;
    s.w1 = s.w2 = 0;
    s.re1 = s.re2 = 0;
    s.nusselt1 = s.nusselt2 = 0;
    s.alpha1 = s.alpha2 = 0;
    s.xi1 = s.xi2 = 0;
    s.power1 = s.power2 = 0;
    s.maxPowerRatio = 0;

    {
        GivenDesign kept = s;
        GivenDesign& g = s;
        g = GivenDesign{};
        g.heatFlowGiven = kept.heatFlowGiven;
        g.deGiven = kept.deGiven;
        g.prWall1Given = kept.prWall1Given;
        g.prWall2Given = kept.prWall2Given;
        // One, not zero: prepareOptimization copies this ratio into maxPowerRatio, and a zero
        // there would fail the zero-value check of a student task.
        g.powerRatioGiven = 1;
    }
    {
        BestDesign kept = s;
        BestDesign& b = s;
        b = BestDesign{};
        b.heatFlowOpt = kept.heatFlowOpt;
        b.shellDiamOpt = kept.shellDiamOpt;
        b.deOpt = kept.deOpt;
        b.dvnOpt = kept.dvnOpt;
        b.kOpt = kept.kOpt;
        b.prWall1Opt = kept.prWall1Opt;
        b.prWall2Opt = kept.prWall2Opt;
        b.DF = kept.DF;
    }

    s.stageMark = 2000;
    s.overrideEntry = "y";
    s.givenPass = " ";
    s.optimizeAnswer = " ";
    s.studentName = " ";
    s.groupName = " ";
    s.hotFluidName = "      ";
}

}  // namespace kelm
